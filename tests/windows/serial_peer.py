#!/usr/bin/env python3
"""The Linux end of the Windows serial port test.

    serial_peer.py --wine-run cmake/wine-run.sh -- program.exe [arguments...]

Opens a pseudo-terminal, makes its slave a COM port of the wine prefix that
the --wine-run program uses (<prefix>/dosdevices/comN, the first free N from
20 on), listens on a TCP port of 127.0.0.1 for the test's commands, and runs
the test program through the --wine-run program with
QV_TEST_SERIAL_PORT=COMN and QV_TEST_SERIAL_PEER=<tcp port> in its
environment. Exits with the program's exit status.

Commands (one line each, answered with one line):
  send DELAY_MS HEX     write the bytes to the line after the delay: "ok"
  recv COUNT TIMEOUT_MS read up to COUNT bytes within the timeout: "data HEX"
  drain                 discard what is on its way in either direction:
                        "ok N" (N bytes the port had sent)
  termios               the line settings that a pseudo-terminal keeps (it
                        always has 8 data bits without parity): "speed=S
                        stop=N crtscts=0|1 ixon=0|1 ixoff=0|1"
  quit                  end the connection
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

CRTSCTS = getattr(termios, 'CRTSCTS', 0o20000000000)
SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith('B') and name[1:].isdigit()}


def wine_prefix(wine_run):
    """The wine prefix that wine_run runs programs in; asking creates it."""
    with tempfile.TemporaryFile(mode='w+') as answer:
        subprocess.call([wine_run, 'cmd', '/c', 'echo', '%WINEPREFIX%'], stdin=subprocess.DEVNULL, stdout=answer,
                        stderr=subprocess.DEVNULL)
        answer.seek(0)
        prefix = answer.read().strip()
    if not prefix or '%' in prefix:  # no WINEPREFIX: wine's default
        prefix = os.environ.get('WINEPREFIX') or os.path.expanduser('~/.wine')
    if not os.path.isdir(os.path.join(prefix, 'dosdevices')):
        raise RuntimeError('%s runs programs in %s, which is no wine prefix' % (wine_run, prefix))
    return prefix


def link_port(prefix, slave):
    """Links the first free comN (N >= 20) of the prefix to slave."""
    devices = os.path.join(prefix, 'dosdevices')
    for number in range(20, 256):
        link = os.path.join(devices, 'com%d' % number)
        if os.path.lexists(link) and not os.path.exists(link):
            try:
                os.unlink(link)  # left behind by a run that was killed
            except FileNotFoundError:
                pass
        try:
            os.symlink(slave, link)
        except FileExistsError:
            continue
        return number, link
    raise RuntimeError('no free COM port number in ' + devices)


def hold_terminal(slave):
    """Makes the slave the controlling terminal of a session of its own.

    Otherwise the wine server, which opens the port for the test, takes it
    as its own controlling terminal and gets the hangup when the line closes.
    Returns the pipe whose closing ends the holder, and its process id.
    """
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(write_end)
            os.setsid()
            fd = os.open(slave, os.O_RDWR)  # a session leader's first terminal
            os.read(read_end, 1)
            os.close(fd)
        finally:
            os._exit(0)
    os.close(read_end)
    return write_end, pid


def describe(fd):
    iflag, _, cflag, _, _, ospeed, _ = termios.tcgetattr(fd)
    return 'speed=%d stop=%d crtscts=%d ixon=%d ixoff=%d' % (
        SPEEDS.get(ospeed, -1), 2 if cflag & termios.CSTOPB else 1,
        1 if cflag & CRTSCTS else 0, 1 if iflag & termios.IXON else 0, 1 if iflag & termios.IXOFF else 0)


def read_master(master, count, timeout):
    data = b''
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            break
        try:
            chunk = os.read(master, count - len(data))
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def serve(connection, master, slave):
    lock = threading.Lock()
    reader = connection.makefile('r')
    for line in reader:
        words = line.split()
        if not words:
            continue
        if words[0] == 'send':
            delay, data = int(words[1]) / 1000.0, bytes.fromhex(words[2] if len(words) > 2 else '')

            def later(data=data, delay=delay):
                time.sleep(delay)
                with lock:
                    os.write(master, data)
            threading.Thread(target=later, daemon=True).start()
            reply = 'ok'
        elif words[0] == 'recv':
            reply = 'data ' + read_master(master, int(words[1]), int(words[2]) / 1000.0).hex()
        elif words[0] == 'drain':
            termios.tcflush(slave, termios.TCIOFLUSH)
            reply = 'ok %d' % len(read_master(master, 1 << 24, 0.05))
        elif words[0] == 'termios':
            reply = describe(slave)
        elif words[0] == 'quit':
            return
        else:
            reply = 'error unknown command'
        connection.sendall((reply + '\n').encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--wine-run', required=True,
                        help='what runs a Windows program under wine (cmake/wine-run.sh, or wine itself)')
    parser.add_argument('command', nargs=argparse.REMAINDER, help='-- program.exe [arguments...]')
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not command:
        parser.error('no program to run')
    prefix = wine_prefix(args.wine_run)

    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)  # the test sees the bytes as they are sent
    holder, holder_pid = hold_terminal(os.ttyname(slave))
    number, link = link_port(prefix, os.ttyname(slave))

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(('127.0.0.1', 0))
    server.listen(4)

    def accept():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection, master, slave), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()

    environment = dict(os.environ, QV_TEST_SERIAL_PORT='COM%d' % number,
                       QV_TEST_SERIAL_PEER=str(server.getsockname()[1]))
    try:
        status = subprocess.call([args.wine_run] + command, env=environment)
    finally:
        server.close()
        os.unlink(link)
        os.close(holder)
        os.waitpid(holder_pid, 0)
    sys.exit(status)


if __name__ == '__main__':
    main()
