"""The second subscriber: Debian's python3-zmq, run by the system's Python.
Same output as the C++ subscriber."""

import sys

import zmq
import zmq.utils.monitor


def main():
    context = zmq.Context()
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.IPV6, 1)
    socket.setsockopt(zmq.SUBSCRIBE, b"")
    monitor = socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    socket.connect(sys.argv[1])
    while True:
        event = zmq.utils.monitor.recv_monitor_message(monitor)
        if event["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED:
            break
    print("ready", flush=True)
    while True:
        frames = socket.recv_multipart()
        print("frames=%d topic=%s body=%s counter=%s" % (
            len(frames), frames[0].decode(), frames[1].hex() if len(frames) > 1 else "",
            frames[2].hex() if len(frames) > 2 else ""), flush=True)


if __name__ == "__main__":
    main()
