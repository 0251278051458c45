"""Raw HTTP/1.1 requests for hostile cases: the bytes go out as written.

No client library in between, so a test can send what no browser would: a
forged cookie, a foreign Origin, a path with encoded dots, a body larger
than the server takes.
"""
import html
import re
import socket
import ssl
import urllib.parse


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(lower-case name, value)] in order
        self.body = body

    def header(self, name):
        """The first value of a header, or None."""
        for key, value in self.headers:
            if key == name.lower():
                return value
        return None

    def header_all(self, name):
        return [value for key, value in self.headers if key == name.lower()]

    def cookies(self):
        """Set-Cookie headers as {name: (value, [attributes as written])}; a later one of a name wins."""
        result = {}
        for line in self.header_all("set-cookie"):
            parts = [p.strip() for p in line.split(";")]
            name, _, value = parts[0].partition("=")
            result[name] = (value, parts[1:])
        return result

    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"<Response {self.status} {self.reason}, {len(self.body)} bytes>"


def connect(port, tls=False, host="127.0.0.1", timeout=30):
    sock = socket.create_connection((host, port), timeout=timeout)
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    return sock


def read_response(sock):
    """Reads one response: headers, then a body by Content-Length, chunks, or until the peer closes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed before the response headers ({data[:200]!r})")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("iso-8859-1").split("\r\n")
    version, status, *reason = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    response = Response(int(status), reason[0] if reason else "", headers, b"")
    length = response.header("content-length")
    if length is not None:
        while len(body) < int(length):
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        response.body = body[:int(length)]
    elif (response.header("transfer-encoding") or "").lower() == "chunked":
        response.body = _read_chunked(sock, body)
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        response.body = body
    return response


def _read_chunked(sock, buffer):
    out = b""
    while True:
        while b"\r\n" not in buffer:
            buffer += sock.recv(65536)
        size_line, buffer = buffer.split(b"\r\n", 1)
        size = int(size_line.split(b";")[0], 16)
        while len(buffer) < size + 2:
            buffer += sock.recv(65536)
        out += buffer[:size]
        buffer = buffer[size + 2:]
        if size == 0:
            return out


def oversized_post(port, path, field, origin, cookies=None, tls=False, size=11 * 1024 * 1024):
    """POSTs a form body of `size` bytes (one field, "field=aaa...") in 1 MiB pieces and returns the response's
    status; the server may stop reading once it has refused the request."""
    cookie = "Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items()) + "\r\n" if cookies else ""
    with connect(port, tls) as sock:
        sock.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {origin}\r\n{cookie}"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode())
        piece = 1024 * 1024
        body = (field + "=").encode() + b"a" * (piece - len(field) - 1)
        try:
            for _ in range(size // piece):
                sock.sendall(body)
        except OSError:
            pass
        return read_response(sock).status


def send_raw(port, data, tls=False, timeout=30):
    """Sends bytes as they are and reads one response."""
    with connect(port, tls, timeout=timeout) as sock:
        sock.sendall(data)
        return read_response(sock)


def request(port, method, path, headers=None, body=b"", tls=False, cookies=None, form=None, timeout=30):
    """Builds and sends one request. `form` (a dict or list of pairs) becomes an url-encoded body;
    `cookies` (a dict) one Cookie header; `headers` are sent as given after Host."""
    if form is not None:
        body = urllib.parse.urlencode(form).encode()
        headers = dict(headers or {})
        headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if cookies:
        lines.append("Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items()))
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("iso-8859-1") + body
    return send_raw(port, data, tls, timeout)


def redirect_target(response):
    """The target of the product's redirect page (a meta refresh), or None."""
    text = response.text()
    marker = "url="
    start = text.find(marker)
    if "http-equiv='refresh'" not in text or start < 0:
        return None
    end = text.find("'", start)
    return html.unescape(text[start + len(marker):end])


def error_box(port, response, cookies=None, tls=True):
    """What the error box of the page a redirect leads to shows, asked for as the browser would: with the
    notice each answer sets, through further redirects. None without a redirect or a box."""
    cookies = dict(cookies or {})
    for _ in range(5):
        target = redirect_target(response)
        if not target:
            break
        notice = response.cookies().get("Notice")
        if notice:
            cookies["Notice"] = notice[0]
        response = request(port, "GET", urllib.parse.urljoin("/QV/", target), tls=tls, cookies=cookies)
    else:
        return None
    found = re.search(r'<div id="ErrorMessage"[^>]*>(.*?)</div>', response.text(), re.S)
    return html.unescape(found.group(1)) if found else None
