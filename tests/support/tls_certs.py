"""Certificates for TLS tests, made at test time with the openssl tool (no key
is ever committed): a CA, a server certificate with its key in one PEM, two
client certificates signed by the CA (one of them revoked by the CRL), a
self-signed rogue client, and a PEM holding the server certificate alone."""

import os
import subprocess


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


CA_CONFIG = """[ ca ]
default_ca = testca
[ testca ]
dir = {dir}
database = {dir}/index.txt
serial = {dir}/serial
crlnumber = {dir}/crlnumber
certificate = {dir}/ca.pem
private_key = {dir}/ca.key
new_certs_dir = {dir}
default_md = sha256
default_days = 3
default_crl_days = 3
policy = any
unique_subject = no
[ any ]
commonName = supplied
"""


class Certificates:
    def __init__(self, directory):
        d = self.dir = os.path.abspath(directory)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG.format(dir=d))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("1000\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes"]
        _run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "3", "-subj", "/CN=Tessaralink Test CA", cwd=d)
        for name in ("server", "client", "revoked"):
            _run("req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=test-" + name, cwd=d)
            _run("ca", "-batch", "-notext", "-config", "ca.cnf",
                 "-in", name + ".csr", "-out", name + ".crt", cwd=d)
        _run("ca", "-config", "ca.cnf", "-revoke", "revoked.crt", cwd=d)
        _run("ca", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem", cwd=d)
        _run("req", "-x509", *ec, "-keyout", "rogue.key", "-out", "rogue.crt",
             "-days", "3", "-subj", "/CN=test-client", cwd=d)
        self.ca = self.path("ca.pem")
        self.crl = self.path("crl.pem")
        self.server_pem = self.path("server.pem")
        with open(self.server_pem, "w") as out:
            for part in ("server.crt", "server.key"):
                with open(self.path(part)) as f:
                    out.write(f.read())
        self.cert_only_pem = self.path("server.crt")

    def path(self, name):
        return os.path.join(self.dir, name)

    def client(self, name="client"):
        """(certificate, key) paths of a client: client, revoked or rogue."""
        return self.path(name + ".crt"), self.path(name + ".key")
