// AdapterPeriod: being written.
