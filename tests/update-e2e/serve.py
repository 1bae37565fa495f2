#!/usr/bin/env python3
"""The end-to-end test's update server: HTTPS on 127.0.0.1 only, serving a
folder. A name listed in the folder's file ".stall" is answered with
silence, to try the client's time-outs."""
import functools
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        stall = os.path.join(self.directory, ".stall")
        if os.path.exists(stall):
            with open(stall) as f:
                if self.path.lstrip("/") in f.read().split():
                    time.sleep(200)
                    return
        super().do_GET()

    def log_message(self, format, *args):
        sys.stderr.write("serve: " + (format % args) + "\n")


def die_with_parent():
    # The test that started this server may end without stopping it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=die_with_parent, daemon=True).start()
    port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=root))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
