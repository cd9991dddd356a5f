// AdapterVda: being written.
