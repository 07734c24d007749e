"""Serves a folder of documentation pages over HTTPS for the search evaluation, from inside the
network namespace the evaluation makes (run there by eval_search.py, never on its own).

Usage: doc_site.py ADDRESS PORT CERT KEY ROOT
Only .html files under ROOT are served; anything else, or a path leaving ROOT, is 404.
"""
import http.server
import os
import ssl
import sys


def main():
    address, port, cert, key, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    root = os.path.realpath(root)

    class Site(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = os.path.realpath(os.path.join(root, self.path.split("?", 1)[0].lstrip("/")))
            if not path.startswith(root + os.sep) or not path.endswith(".html") or not os.path.isfile(path):
                return self.send_error(404)
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, port), Site)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
