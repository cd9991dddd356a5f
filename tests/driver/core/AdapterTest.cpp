// Adapter tests: being written.
