#!/usr/bin/env python3
"""TLS on loopback for the Windows tests, run natively beside Wine.

  tls_front.py DIR PORTFILE

Makes a throwaway test authority and the server certificates the tests present (trusted,
expired, issued to another name, self-signed, issued by an unknown authority) in DIR, then listens for control connections
on 127.0.0.1 and writes that port to PORTFILE. The hand-made chains of CHAINS (below) are
made when a front first asks for one. Each control connection sends one line:

  hold
      Keeps the program alive until this connection closes (the test program's lifeline).
  serve CERT MODE BACKEND
      Starts a TLS front with DIR/CERT.pem and answers "port <n>". The front forwards each
      request, decrypted, to the scripted HTTP server on port BACKEND and its reply back
      inside TLS. MODE is "tls12" (TLS 1.2 or later), "tls10" (TLS 1.0 only), "tls13" (TLS
      1.3 only), "nocipher" (only ARIA ciphers, which no Windows client offers), "clientcert"
      (asks for a client certificate and requires one), "noalert" (ends the connection
      without TLS's closing alert) or "stall" (reads the client's first flight, answers half
      a record and goes silent). One line
      "sni <name>" follows per handshake (the name the client sent, "-" for none). The front
      stops when the connection closes.

A Windows process cannot wait for or read from a Unix one under Wine, so files and sockets
carry everything; and one program serves a whole test program, since every Unix program
Wine starts is a fork of the test process.
"""
import os
import socket
import ssl
import subprocess
import sys
import threading
import traceback
import warnings

LIFETIME = 900  # seconds: never outlives a forgotten test program by long


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder):
    os.makedirs(os.path.join(folder, "issued"), exist_ok=True)
    key = ["-newkey", "rsa:2048", "-nodes"]
    # A name of its own per run, so an authority an earlier run left trusted is never taken
    # for this one's issuer.
    authority = "/CN=Tarpelo Teste CA " + os.path.basename(os.path.normpath(folder))
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", authority,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("x509", "-in", "ca.pem", "-outform", "der", "-out", "ca.der", cwd=folder)
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=./index.txt\nnew_certs_dir=./issued\n"
                "serial=./serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=none\nunique_subject=no\n"
                "[any]\ncommonName=supplied\n"
                "[localhost]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n"
                "[other]\nsubjectAltName=DNS:outro.invalid\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    for name, cn, section, dates in [
        ("trusted", "localhost", "localhost", ["-days", "2"]),
        ("expired", "localhost", "localhost", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"]),
        ("otherhost", "outro.invalid", "other", ["-days", "2"]),
    ]:
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=folder)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
                "-out", name + ".pem", "-extensions", section, "-notext", *dates, cwd=folder)
    openssl("req", "-x509", *key, "-keyout", "selfsigned.key", "-out", "selfsigned.pem", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=folder)
    # Issued by an authority nobody trusts and that the server does not send: the chain stops
    # short of any root.
    openssl("req", "-x509", *key, "-keyout", "stranger-ca.key", "-out", "stranger-ca.pem", "-days", "2",
            "-subj", "/CN=Autoridade Desconhecida", "-addext", "basicConstraints=critical,CA:TRUE", cwd=folder)
    with open(os.path.join(folder, "localhost.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("req", *key, "-keyout", "unknownissuer.key", "-out", "unknownissuer.csr", "-subj", "/CN=localhost", cwd=folder)
    openssl("x509", "-req", "-in", "unknownissuer.csr", "-CA", "stranger-ca.pem", "-CAkey", "stranger-ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "localhost.ext", "-out", "unknownissuer.pem", cwd=folder)


# The hand-made chains: the server's certificate, issued by the test authority directly or
# through an intermediate that the server sends along. Each part says what differs from a
# sound one: "key" (rsa2048, rsa1024, ec), "md" (the issuer's digest), "ext" (the extensions
# in full, openssl's -extfile lines).
LEAF_EXT = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"


def leaf_ext(names=None, usage="serverAuth"):
    lines = ["basicConstraints=CA:FALSE"]
    if names:
        lines.append("subjectAltName=" + names)
    if usage:
        lines.append("extendedKeyUsage=" + usage)
    return "\n".join(lines) + "\n"


CHAINS = {
    "chain-good": {"inter": {}},
    "leaf-md5": {"leaf": {"md": "md5"}},
    "leaf-sha1": {"leaf": {"md": "sha1"}},
    "inter-sha1": {"inter": {"md": "sha1"}},
    "inter-md5-leaf": {"inter": {}, "leaf": {"md": "md5"}},
    "leaf-rsa1024": {"leaf": {"key": "rsa1024"}},
    "inter-rsa1024": {"inter": {"key": "rsa1024"}},
    "leaf-ec": {"leaf": {"key": "ec"}},
    "inter-clientauth": {"inter": {"ext": CA_EXT + "extendedKeyUsage=clientAuth\n"}},
    "inter-serverauth": {"inter": {"ext": CA_EXT + "extendedKeyUsage=serverAuth\n"}},
    "inter-anyusage": {"inter": {"ext": CA_EXT + "extendedKeyUsage=anyExtendedKeyUsage\n"}},
    "leaf-clientauth": {"leaf": {"ext": leaf_ext("DNS:localhost,IP:127.0.0.1", "clientAuth")}},
    "leaf-nousage": {"leaf": {"ext": leaf_ext("DNS:localhost,IP:127.0.0.1", None)}},
    "leaf-cn-only": {"leaf": {"ext": leaf_ext(None)}},
    "leaf-wildcard-ip": {"leaf": {"ext": leaf_ext("DNS:*.0.0.1")}},
    "leaf-ip-only": {"leaf": {"ext": leaf_ext("IP:127.0.0.1")}},
    "leaf-ip-as-dns": {"leaf": {"ext": leaf_ext("DNS:127.0.0.1")}},
    "leaf-dns-only": {"leaf": {"ext": leaf_ext("DNS:localhost")}},
    "leaf-other-ip": {"leaf": {"ext": leaf_ext("IP:127.0.0.2")}},
    "leaf-wildcard": {"leaf": {"ext": leaf_ext("DNS:*.localhost")}},
}
chains_lock = threading.Lock()


def make_key(folder, name, kind):
    if kind == "ec":
        args = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    else:
        args = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + kind[3:]]
    openssl("genpkey", *args, "-out", name + ".key", cwd=folder)


def issue(folder, name, cn, issuer, recipe, ext, serial):
    make_key(folder, name, recipe.get("key", "rsa2048"))
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write(recipe.get("ext", ext))
    openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr", cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-set_serial", str(serial), "-days", "2", "-" + recipe.get("md", "sha256"), "-extfile", name + ".ext",
            "-out", name + ".pem", cwd=folder)


def make_chain(folder, name):
    with chains_lock:
        if os.path.exists(os.path.join(folder, name + ".pem")):
            return
        recipe = CHAINS[name]
        serial = 2000 + 10 * sorted(CHAINS).index(name)
        issuer = "ca"
        if "inter" in recipe:
            issuer = name + "-inter"
            issue(folder, issuer, "Intermediaria " + name, "ca", recipe["inter"], CA_EXT, serial + 1)
        issue(folder, name + "-leaf", "localhost", issuer, recipe.get("leaf", {}), LEAF_EXT, serial + 2)
        parts = [name + "-leaf.pem"] + ([issuer + ".pem"] if issuer != "ca" else [])
        with open(os.path.join(folder, name + ".pem.tmp"), "w") as out:
            for part in parts:
                with open(os.path.join(folder, part)) as f:
                    out.write(f.read())
        os.replace(os.path.join(folder, name + "-leaf.key"), os.path.join(folder, name + ".key"))
        os.replace(os.path.join(folder, name + ".pem.tmp"), os.path.join(folder, name + ".pem"))


def context_for(folder, cert, mode, report):
    if cert in CHAINS:
        make_chain(folder, cert)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Weak digests and short keys are what some rows present; OpenSSL refuses to load them
    # at its default level.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if mode == "tls10":
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
    elif mode == "tls13":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    elif mode == "nocipher":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ARIA:@SECLEVEL=0")
    elif mode == "clientcert":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(folder, "ca.pem"))
    ctx.sni_callback = lambda sock, name, _ctx: report("sni " + (name or "-"))
    return ctx


def forward(client, ctx, backend, alert=True):
    try:
        client.settimeout(10)
        tls = ctx.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            data = tls.recv(65536)
            if not data:
                return
            request += data
        with socket.create_connection(("127.0.0.1", backend)) as plain:
            plain.sendall(request)
            tls.settimeout(None)
            while True:
                data = plain.recv(1 << 20)
                if not data:
                    break
                tls.sendall(data)
        # The closing alert, without waiting for the client's own.
        tls.settimeout(1)
        try:
            if alert:
                tls.unwrap()
            else:
                tls.shutdown(socket.SHUT_RDWR)  # TCP's end only, as a cut line looks
        except (OSError, ssl.SSLError, ValueError):
            pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        tls.close()


def stall(client, stop):
    try:
        client.recv(65536)
        client.sendall(bytes([22, 3, 3, 0, 74, 2, 0, 0, 70, 3, 3]))  # half a ServerHello
        stop.wait()
    except OSError:
        pass
    client.close()


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        data = conn.recv(1)
        if not data:
            return None
        line += data
    return line.decode().strip()


def wait_for_close(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve_front(conn, folder, cert, mode, backend):
    lock = threading.Lock()

    def report(line):
        with lock:
            try:
                conn.sendall((line + "\n").encode())
            except OSError:
                pass

    ctx = None if mode == "stall" else context_for(folder, cert, mode, report)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    stop = threading.Event()

    def accept_loop():
        while not stop.is_set():
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            target = ((lambda c=client: stall(c, stop)) if mode == "stall"
                      else (lambda c=client: forward(c, ctx, backend, mode != "noalert")))
            threading.Thread(target=target, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    report("port %d" % listener.getsockname()[1])
    wait_for_close(conn)
    stop.set()
    listener.close()


def control(conn, folder):
    try:
        words = (read_line(conn) or "").split()
        if words == ["hold"]:
            wait_for_close(conn)
            os._exit(0)
        if len(words) == 4 and words[0] == "serve":
            serve_front(conn, folder, words[1], words[2], int(words[3]))
    except Exception:
        # Nobody reads this program's output; the test prints this file when it ends.
        with open(os.path.join(folder, "front.err"), "a") as f:
            f.write(traceback.format_exc())
    finally:
        conn.close()


def main():
    # Everything the test process had open came along with the fork; keeping its sockets
    # would hold connections the test closes.
    os.closerange(3, 4096)
    warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 is old on purpose
    folder, port_file = sys.argv[1], sys.argv[2]
    make_certs(folder)
    server = socket.create_server(("127.0.0.1", 0))
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.replace(tmp, port_file)
    threading.Timer(LIFETIME, lambda: os._exit(1)).start()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=control, args=(conn, folder), daemon=True).start()


if __name__ == "__main__":
    main()
