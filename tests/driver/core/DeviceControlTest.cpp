// Device control tests: being written.
