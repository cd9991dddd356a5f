// AdapterCommon: being written.
