#!/usr/bin/env python3
# Prints a TCP port on 127.0.0.1 that nothing uses right now, for a test server started next. It
# lies below the range the kernel hands out for the local ends of outgoing connections (and for
# port 0), so none of those can take it before the server binds it.
import random
import socket

with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])
for _ in range(200):
    port = random.randrange(10000, low) if low > 11000 else 0
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(s.getsockname()[1])
    break
