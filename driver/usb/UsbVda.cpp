// UsbVda: being written.
