// DeviceControlHandler: being written.
