#!/usr/bin/env python3
# A scripted HTTP target for the client and proxy tests. It records the
# exact bytes of each request it receives (RECORD_DIR/<n>.req, in arrival
# order) and answers by the request's path:
#   /fine            200 with the reason "Fine", a Content-Length body
#   /until-close     HTTP/1.0 reply without length; the connection closes
#   /chunked         a chunked body
#   /continue        100 Continue, then 200
#   /close-early     closes without a reply
#   /cut-length      Content-Length 1000, 10 bytes, then closes
#   /cut-head        half a head, then closes
#   /garbage         a line that is no status line, the connection kept
#   /many-headers    a head of 10,000 header lines
#   /bad-chunk       a chunk, then a size line that is no size
#   /silent          no answer at all, the connection kept (its close is
#                    counted in RECORD_DIR/silent-closed)
#   /stall-body      Content-Length 100000, 10 bytes, then nothing more
#   /status/N        status N without body (204, 304, 429, ...)
#   /slow?bytes=N&ms=T  N bytes spread over T milliseconds
#   /big?bytes=N     N bytes of a pattern
#   /echo            the length and MD5 of the request body
#   /both-framing    Content-Length and Transfer-Encoding together
#   /two-lengths     one Content-Length twice
# Anything else: 200 "target saw <method> <target>". HEAD gets the head only.
# Usage: target.py RECORD_DIR [tcp|unix:PATH]; prints the port (or "ready").
import hashlib, os, socket, socketserver, sys, threading, time, urllib.parse

record_dir = sys.argv[1]
mode = sys.argv[2] if len(sys.argv) > 2 else 'tcp'
counter = [0]
lock = threading.Lock()


def record(data):
    with lock:
        counter[0] += 1
        n = counter[0]
    with open(os.path.join(record_dir, '%d.req' % n), 'wb') as f:
        f.write(data)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.pos = 0

    def fill(self):
        d = self.sock.recv(1 << 20)
        if not d:
            raise EOFError
        if self.pos > (1 << 20):
            del self.buf[:self.pos]
            self.pos = 0
        self.buf += d

    def until(self, sep):
        while True:
            i = self.buf.find(sep, self.pos)
            if i >= 0:
                break
            self.fill()
        end = i + len(sep)
        out = bytes(self.buf[self.pos:end])
        self.pos = end
        return out

    def take(self, n):
        while len(self.buf) - self.pos < n:
            self.fill()
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out


def read_request(c):
    head = c.until(b'\r\n\r\n')
    lines = head.split(b'\r\n')
    method, target, _ = lines[0].decode('latin-1').split(' ', 2)
    headers = {}
    for l in lines[1:]:
        if b':' in l:
            k, v = l.split(b':', 1)
            headers[k.strip().lower().decode('latin-1')] = v.strip().decode('latin-1')
    raw = bytearray(head)
    body = bytearray()
    if 'content-length' in headers:
        body = c.take(int(headers['content-length']))
        raw += body
    elif headers.get('transfer-encoding', '').lower() == 'chunked':
        while True:
            size_line = c.until(b'\r\n')
            raw += size_line
            size = int(size_line.split(b';')[0], 16)
            if size == 0:
                trailer = c.until(b'\r\n')
                raw += trailer
                while trailer != b'\r\n':
                    trailer = c.until(b'\r\n')
                    raw += trailer
                break
            chunk = c.take(size + 2)
            raw += chunk
            body += chunk[:-2]
    return method, target, headers, bytes(body), bytes(raw)


def pattern(n):
    block = bytes(range(256)) * 16
    return (block * (n // len(block) + 1))[:n]


def wait_for_close(s):
    # Until the other side gives up and closes.
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    return False


def answer(c, method, target, headers, body):
    s = c.sock
    url = urllib.parse.urlsplit(target)
    path = url.path
    q = urllib.parse.parse_qs(url.query)
    head_only = method == 'HEAD'

    def send(status_line, hdrs, payload=b'', keep=True):
        h = status_line + '\r\n' + ''.join('%s: %s\r\n' % kv for kv in hdrs) + '\r\n'
        s.sendall(h.encode('latin-1') + (b'' if head_only else payload))
        return keep

    if path == '/fine':
        p = b'target body for /fine'
        return send('HTTP/1.1 200 Fine', [('Content-Length', len(p)), ('X-Target', 'yes'),
                                          ('Connection', 'keep-alive'), ('Keep-Alive', 'timeout=5')], p)
    if path == '/until-close':
        p = pattern(int(q.get('bytes', ['5000'])[0]))
        send('HTTP/1.0 200 OK', [('Content-Type', 'application/octet-stream')], p)
        return False
    if path == '/chunked':
        p = pattern(int(q.get('bytes', ['70000'])[0]))
        s.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
        if not head_only:
            for i in range(0, len(p), 4000):
                part = p[i:i + 4000]
                s.sendall(b'%x\r\n' % len(part) + part + b'\r\n')
            s.sendall(b'0\r\n\r\n')
        return True
    if path == '/continue':
        s.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
        time.sleep(0.05)
        return send('HTTP/1.1 200 OK', [('Content-Length', 2)], b'ok')
    if path == '/close-early':
        return False
    if path == '/cut-length':
        s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789')
        return False
    if path == '/cut-head':
        s.sendall(b'HTTP/1.1 200 OK\r\nContent-Ty')
        return False
    if path == '/garbage':
        s.sendall(b'GARBAGE GARBAGE\r\n\r\n')
        return wait_for_close(s)
    if path == '/many-headers':
        s.sendall(b'HTTP/1.1 200 OK\r\n' + b''.join(b'X-Header-%d: value\r\n' % i for i in range(10000)) +
                  b'Content-Length: 2\r\n\r\nok')
        return True
    if path == '/bad-chunk':
        s.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n')
        return wait_for_close(s)
    if path in ('/silent', '/stall-body'):
        if path == '/stall-body':
            s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789')
        wait_for_close(s)
        if path == '/silent':
            with lock:
                with open(os.path.join(record_dir, 'silent-closed'), 'a') as f:
                    f.write('x')
        return False
    if path.startswith('/status/'):
        code = int(path.split('/')[2])
        hdrs = [('ETag', '"x"')] if code == 304 else []
        if code not in (204, 304) and code >= 200:
            hdrs.append(('Content-Length', 0))
        return send('HTTP/1.1 %d Target Phrase' % code, hdrs)
    if path == '/slow':
        n = int(q.get('bytes', ['100000'])[0])
        ms = int(q.get('ms', ['500'])[0])
        p = pattern(n)
        s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n)
        steps = 20
        for i in range(steps):
            s.sendall(p[i * n // steps:(i + 1) * n // steps])
            time.sleep(ms / 1000.0 / steps)
        return True
    if path == '/big':
        p = pattern(int(q.get('bytes', ['1048576'])[0]))
        return send('HTTP/1.1 200 OK', [('Content-Length', len(p))], p)
    if path == '/echo':
        p = ('%d %s' % (len(body), hashlib.md5(body).hexdigest())).encode()
        return send('HTTP/1.1 200 OK', [('Content-Length', len(p))], p)
    if path == '/two-lengths':
        return send('HTTP/1.1 200 OK', [('Content-Length', 5), ('Content-Length', 5)], b'hello')
    if path == '/both-framing':
        s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n')
        return True
    p = ('target saw %s %s' % (method, target)).encode()
    return send('HTTP/1.1 200 OK', [('Content-Length', len(p))], p)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        c = Conn(self.request)
        try:
            while True:
                method, target, headers, body, raw = read_request(c)
                record(raw)
                if not answer(c, method, target, headers, body):
                    break
                if headers.get('connection', '').lower() == 'close':
                    break
        except (EOFError, ConnectionError):
            pass


class TCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Unix(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if mode.startswith('unix:'):
    path = mode[5:]
    if os.path.exists(path):
        os.unlink(path)
    server = Unix(path, Handler)
    print('ready', flush=True)
else:
    server = TCP(('127.0.0.1', 0), Handler)
    print(server.server_address[1], flush=True)
server.serve_forever()
