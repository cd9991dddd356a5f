// AsioClientList: being written.
