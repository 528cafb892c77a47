"""TLS for the end-to-end tests: a certificate authority and a server certificate for
127.0.0.1 made with the openssl command for one run (never kept in the tree), and a loopback
relay that records every byte between the tool and the test server."""
import os
import select
import socket
import subprocess
import threading


def make_certificates(directory):
    """Writes ca.pem, server.pem and server.key (0600) into directory; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca, key, csr, cert, ext = (os.path.join(directory, n) for n in
                                       ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=e2e test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "1",
        "-extfile", ext)
    os.chmod(key, 0o600)
    return {"ca_file": ca, "certificate": cert, "private_key": key}


class CapturingRelay:
    """Listens on a free loopback port and relays each connection to target_port, keeping a
    copy of all bytes in both directions."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.data = bytearray()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def captured(self):
        with self.lock:
            return bytes(self.data)

    def stop(self):
        self.stopped = True
        self.listener.close()

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._pump, args=(client,), daemon=True).start()

    def _pump(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        peers = {client: server, server: client}
        try:
            while not self.stopped:
                ready, _, _ = select.select(list(peers), [], [], 0.5)
                for s in ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    with self.lock:
                        self.data += chunk
                    peers[s].sendall(chunk)
        except OSError:
            pass
        finally:
            client.close()
            server.close()
