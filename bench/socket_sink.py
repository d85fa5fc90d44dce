# A socket that only reads what a client sends, one request after another:
# the upload benchmarks' plain sink. Prints its port, then answers each
# request with an empty 200 once its Content-Length bytes have come.
import socket
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    head = b''
    while b'\r\n\r\n' not in head:
        head += c.recv(65536)
    n = int([l for l in head.split(b'\r\n') if l.lower().startswith(b'content-length')][0].split(b':')[1])
    got = len(head.split(b'\r\n\r\n', 1)[1])
    while got < n:
        got += len(c.recv(1 << 20))
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n')
    c.close()
