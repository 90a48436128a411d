"""A TCP relay that gives its one client the server's first answer stream
and then closes its side, as a server does that ends a connection after
answering (on its way down, say). Prints its port, then relays one client
to 127.0.0.1:<port of argv[1]>: the client's bytes go to the server until
the first answer stream has passed, then are read and dropped until the
client closes, so that its writes meet no reset."""
import socket
import struct
import sys
import threading


def read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def body_length(metadata):
    # The flatbuffer Message: its fourth field is the body's length.
    root = struct.unpack_from("<I", metadata, 0)[0]
    vtable = root - struct.unpack_from("<i", metadata, root)[0]
    vtable_size = struct.unpack_from("<H", metadata, vtable)[0]
    if vtable_size <= 10:
        return 0
    field = struct.unpack_from("<H", metadata, vtable + 10)[0]
    return struct.unpack_from("<q", metadata, root + field)[0] if field else 0


def main():
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    answered = threading.Event()

    def upstream():
        while True:
            chunk = client.recv(65536)
            if not chunk:
                return
            if not answered.is_set():
                server.sendall(chunk)

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        head = read_exact(server, 8)
        client.sendall(head)
        length = struct.unpack_from("<i", head, 4)[0]
        if length == 0:
            break
        metadata = read_exact(server, length)
        client.sendall(metadata + read_exact(server, body_length(metadata)))
    answered.set()
    server.close()
    client.shutdown(socket.SHUT_WR)
    # Until the client closes: its last writes are read, not reset.
    while client.recv(65536):
        pass


main()
