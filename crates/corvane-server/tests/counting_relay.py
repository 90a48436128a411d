"""A TCP relay that tells of every connection it accepts. Prints its port,
then relays each client to 127.0.0.1:<port of argv[1]>, printing
"connection" as it accepts one, until it is terminated."""
import socket
import sys
import threading


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay(client, port):
    with client, socket.create_connection(("127.0.0.1", port)) as server:
        there = threading.Thread(target=pump, args=(client, server))
        there.start()
        pump(server, client)
        there.join()


def main():
    port = int(sys.argv[1])
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        print("connection", flush=True)
        threading.Thread(target=relay, args=(client, port), daemon=True).start()


main()
