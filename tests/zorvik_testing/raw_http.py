"""HTTP/1.1 replies read from a plain or TLS socket, for requests that http.client would refuse to send."""


def read_reply(connection, data=b""):
    """(status, headers, text) of one reply, read up to its Content-Length; `data` is whatever was
    received before. The header names are lower-cased. ConnectionError when the connection ends first."""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    length = int(headers.get("content-length", 0))
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("closed within a reply")
        body += chunk
    return int(lines[0].split()[1]), headers, body[:length].decode()
