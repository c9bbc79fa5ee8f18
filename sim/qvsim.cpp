// qvsim: serves a simulated dive computer on a pseudo-terminal, so that
// qvtool (or any program using the library's serial transport) can be tried
// without the real device:
//
//   $ qvsim -d "Suunto Vyper" &
//   /dev/pts/7
//   $ qvtool -d "Suunto Vyper" download -o dives.xml /dev/pts/7
//
// The first line on standard output is the terminal's path; the simulator
// serves until it receives SIGINT or SIGTERM and then exits with 0. Every
// error (bad option, unknown model, unreadable image) is one line on
// standard error and exit code 1.
//
// With --transport ble or --transport bluetooth the device is served through
// a fake of the system's Bluetooth daemon instead: qvsim owns org.bluez on
// the bus that DBUS_SYSTEM_BUS_ADDRESS names (a private bus in tests), shows
// one device there, and prints its Bluetooth address as the first line:
//
//   $ export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/.../bus
//   $ qvsim -d "<Vendor Product>" --transport ble &
//   C0:FF:EE:00:00:01
//   $ qvtool -d "<Vendor Product>" download -o dives.xml C0:FF:EE:00:00:01
//
// A family's row says how its devices look over Bluetooth Low Energy (see
// BleDescription); --ble-service uart serves any simulator over the Nordic
// UART service and --ble-service credits over the serial service with
// flow-control credits, for testing the transport itself; --ble-drop makes
// the link drop in the middle of a transfer.
//
// The model is looked up in the library's model table like qvtool does, and
// the model's family selects the simulator among the registry's rows
// (qvsim_registry.cpp). Each vendor folder's glue,
// sim/<vendor>/qvsim_<vendor>.cpp, builds its families' devices: a new
// family adds one row there.
#include "sim/core/fake_bluez.h"
#include "sim/core/qvsim_registry.h"
#include "sim/core/qvsim_support.h"
#include "sim/core/sim.h"

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <getopt.h>
#include <pthread.h>
#include <strings.h>

namespace qvsim_tool {

namespace {

const char usage[] =
    "Usage:\n"
    "   qvsim -d \"<Vendor Product>\" [options]\n"
    "\n"
    "Serves a simulated dive computer on a pseudo-terminal. The terminal's path\n"
    "is printed on the first line of standard output; give it to qvtool as the\n"
    "device name. Over Bluetooth (--transport) the device's Bluetooth address\n"
    "is printed instead. The simulator runs until it receives SIGINT (Ctrl-C)\n"
    "or SIGTERM.\n"
    "\n"
    "Options:\n"
    "   -h, --help           Show this help message\n"
    "   -d, --device NAME    Model to simulate: \"Vendor Product\" or the product\n"
    "                        alone, as in qvtool (letter case is ignored)\n"
    "   -i, --image FILE     Serve this memory image instead of the built-in\n"
    "                        logbook (8192 bytes for the Suunto Vyper family,\n"
    "                        e.g. one saved with qvtool dump)\n"
    "   -m, --model N        Model code in the device's identification (default:\n"
    "                        the model's own); not with --image\n"
    "   -f, --fault SPEC     Spoil one answer of the device (may be repeated)\n"
    "   -t, --transport KIND serial (default: a pseudo-terminal), ble (Bluetooth\n"
    "                        Low Energy) or bluetooth (the Serial Port Profile);\n"
    "                        the Bluetooth kinds go through a fake Bluetooth\n"
    "                        daemon on the bus named by DBUS_SYSTEM_BUS_ADDRESS\n"
    "                        and print the device's address instead of a path\n"
    "   -a, --address ADDR   The device's Bluetooth address (default\n"
    "                        C0:FF:EE:00:00:01)\n"
    "   -n, --name NAME      The device's Bluetooth name (default: the product\n"
    "                        name, or the name the family's devices show)\n"
    "       --ble-service uart|credits\n"
    "                        For testing: serve the device over Bluetooth Low\n"
    "                        Energy with the Nordic UART service (uart) or the\n"
    "                        serial service with flow-control credits, 0000fefb\n"
    "                        (credits), whatever GATT service the family's\n"
    "                        devices have\n"
    "       --ble-drop KIND[:WHERE]\n"
    "                        For testing: the Bluetooth Low Energy link drops\n"
    "                        in the middle of a transfer, once. KIND: disconnect\n"
    "                        (the device disconnects), remove (it disconnects\n"
    "                        and the daemon forgets it) or leave (the fake\n"
    "                        Bluetooth daemon leaves the bus). WHERE: write=N\n"
    "                        (when the host's N-th data write arrives; the\n"
    "                        device never sees it; the default is write=1) or\n"
    "                        notification=N (instead of the device's N-th\n"
    "                        notification)\n"
    "\n"
    "Simulated models: the Suunto Vyper family (Spyder, Stinger, Mosquito, D3,\n"
    "Vyper, Vytec, Cobra, Gekko, Zoop). Without --image the device holds a\n"
    "built-in logbook of four dives (serial number 12345678), one of them\n"
    "wrapping around the end of the profile memory; the Spyder stores them in\n"
    "its own format, without the events it cannot log.\n"
    "\n"
    "Fault SPEC (Suunto Vyper family): KIND[:WHERE[,WHERE...]]\n"
    "   KIND    checksum       the answer's (packet's) checksum is wrong\n"
    "           silence        no answer (dives: nothing from that packet on)\n"
    "           overlong       the packet claims and carries 33 payload bytes\n"
    "                          (memory reads: one byte too many)\n"
    "           dropped-byte   one byte of the answer (packet) goes missing\n"
    "           wrong-start    the answer (packet) starts with a wrong byte\n"
    "           runaway        dives only: ring bytes are streamed past the\n"
    "                          dive's start, then silence\n"
    "   WHERE   dive=N         the answer to the request for the N-th dive,\n"
    "                          1 = the newest (default: dive=1)\n"
    "           read=N         the answer to the N-th memory read instead,\n"
    "                          1 = the first (a download's identification)\n"
    "           packet=N       dives: the N-th packet of that dive (default 1)\n"
    "           bytes=N        runaway: how many bytes are streamed (default 256)\n"
    "   Dives and reads are counted from the simulator's start, across\n"
    "   downloads; each fault strikes once.\n"
    "   Examples: checksum:dive=2   silence:dive=1,packet=2   overlong\n"
    "             checksum:read=1   runaway:dive=3,bytes=100\n"
    "\n"
    "Shearwater Predator and Petrel families: the Predator serves its memory\n"
    "image (--image: 131200 bytes, e.g. one saved with qvtool dump), the\n"
    "others a manifest and their dives, compressed; the Petrel, Petrel 2 and\n"
    "Nerd in the older block format, later models in the record format. The\n"
    "built-in logbook holds four dives (serial number 12AB34CD, firmware 92).\n"
    "Fault SPEC (Shearwater): KIND[:PLACE=N]\n"
    "   KIND    corrupt-slip   the answer carries an invalid SLIP escape\n"
    "           wrong-header   the answer's packet header is wrong\n"
    "           short-block    the download block loses its last byte\n"
    "           nak            the request is refused\n"
    "           silence        no answer\n"
    "   PLACE   read, write, init, block or finish: the answer to the N-th\n"
    "           such request, counted from the simulator's start (default\n"
    "           block=1)\n"
    "   Examples: short-block:block=9   nak:read=3   silence:init=1\n"
    "\n"
    "Cressi Archimede, IQ-700 and Edy: the model's memory (8 KiB for the\n"
    "Archimede and IQ-700, 32 KiB for the Edy) with three dives whose logbook\n"
    "and profile ring wrap; --image: a memory of that size.\n"
    "Fault SPEC (Cressi Edy family): KIND[:command=C][,n=N]\n"
    "   KIND    bad-echo       one echoed byte is wrong\n"
    "           no-echo        a command byte is not echoed\n"
    "           trailer        the answer's trailer is not 'E'\n"
    "           short          the answer lacks its last bytes\n"
    "           silence        no answer\n"
    "   WHERE   command=C,n=N  the N-th command with first byte C (default: the\n"
    "                          first memory read, 0x52, 0x45 on the Archimede)\n"
    "   Each failed exchange is tried five times in all.\n"
    "   Examples: bad-echo   silence:n=2   short:command=0x44\n"
    "\n"
    "Cressi Leonardo, Giotto, Newton and Drake: the 32000-byte memory with\n"
    "three dives (serial number 120457); --image: 32000 bytes.\n"
    "Fault SPEC (Cressi Leonardo): KIND[:download=N|read=N]\n"
    "   KIND    crc            the CRC text is wrong\n"
    "           bad-frame      the answer opens with '['\n"
    "           bad-ack        the download acknowledge is wrong\n"
    "           short          the answer stops half-way\n"
    "           silence        no answer\n"
    "   WHERE   download=N     the N-th memory download (the default, N=1)\n"
    "           read=N         the N-th read request\n"
    "   Examples: crc   short:download=1   crc:read=2\n"
    "\n"
    "Cressi Cartesio, Goa, Leonardo 2.0, Donatello, Michelangelo, Raffaello,\n"
    "Neon and Nepto (serial or --transport ble): four dives in the data format\n"
    "of version 4 (scuba, free dive, gauge, advanced free dive), serial number\n"
    "3105127.\n"
    "Fault SPEC (Cressi Goa): KIND[:command=C][,n=N][,block=B]\n"
    "   KIND    crc            the reply frame's CRC is wrong\n"
    "           long-reply     the reply announces a 13-byte payload\n"
    "           block-crc      block B's CRC is wrong\n"
    "           short-block    block B stops half-way\n"
    "           bad-end        the end of the transfer is wrong\n"
    "           silence        no reply and no data\n"
    "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
    "                          the first dive, 0x22; 0x00 identification, 0x23\n"
    "                          logbook; over BLE 0x02 logbook, 0x03 dive)\n"
    "           block=B        the B-th block of that transfer (default 1)\n"
    "   Examples: block-crc   silence:command=0x23   short-block:n=2,block=1\n"
    "\n"
    "Zeagle N2iTiON3, Apeks Quantum X, Dive Rite NiTek Trio, Scubapro XTender 5:\n"
    "the 32 KiB memory with three dives whose profile wraps round the ring\n"
    "and whose slots wrap round the table; --image: 32768 bytes.\n"
    "Fault SPEC (Zeagle N2iTiON3): KIND[:command=C][,n=N]\n"
    "   KIND    checksum       the reply's checksum is wrong\n"
    "           bad-echo       the echo is wrong\n"
    "           bad-stx        the reply's STX is wrong (its ETX is right)\n"
    "           bad-frame      the reply's STX and ETX are wrong\n"
    "           short          the reply lacks its last byte\n"
    "           silence        no echo and no reply\n"
    "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
    "                          the first memory read, 0x4D; 0x41 init)\n"
    "   Examples: checksum   bad-stx:n=2   silence:command=0x41\n"
    "\n"
    "Dive Rite NiTek Q: the header block and 32 KiB memory with a logbook of\n"
    "four dives (serial number 77901; air, nitrox in feet, trimix, closed\n"
    "circuit) whose newest profile wraps round the ring; --image: 33024 bytes.\n"
    "Fault SPEC (Dive Rite NiTek Q): KIND[:command=C][,n=N]\n"
    "   KIND    silence        no answer\n"
    "           truncated      the block stops 100 bytes short\n"
    "   WHERE   command=C,n=N  the N-th command byte C (default: the first\n"
    "                          memory block, 0x42 'B'; 0x48 'H', 0x55 'U')\n"
    "   Examples: silence   truncated:n=40   silence:command=0x55\n"
    "\n"
    "Citizen Hyper Aqualand: the watch's last dive (metric, 22.4 m, with a\n"
    "missing depth reading), in 32-byte packets; --image: a dive record (a\n"
    "whole number of 32-byte packets, only the last ending in FF).\n"
    "Fault SPEC (Citizen Aqualand): KIND[:n=N]\n"
    "   KIND    silence        no answer to the request for packet N\n"
    "           short          packet N stops 10 bytes short\n"
    "           endless        the record never ends (no final FF)\n"
    "   WHERE   n=N            the packet (default 1)\n"
    "   Examples: silence:n=3   short   endless\n"
    "\n"
    "Cochran Commander TM, Commander I and II, EMC-14, EMC-16 and EMC-20H:\n"
    "three dives of the model's format (serial number 424242) whose newest\n"
    "profile wraps round the profile ring. The device answers a line break\n"
    "with its heartbeat; on the pseudo-terminal, which carries no break, it\n"
    "sends one after every 300 ms of silence.\n"
    "Fault SPEC (Cochran): KIND[:n=N]\n"
    "   KIND    bad-heartbeat  the N-th wake-up is answered with 0x55\n"
    "           no-heartbeat   the N-th wake-up is not answered\n"
    "           silence        the N-th memory read is not answered\n"
    "           truncated      the N-th memory read stops 100 bytes short\n"
    "   WHERE   n=N            the heartbeat sent (on the pseudo-terminal the\n"
    "                          idle ones the host purges count too) or the\n"
    "                          memory read (default 1)\n"
    "   Examples: silence   truncated:n=2   bad-heartbeat:n=2\n"
    "\n"
    "Deepblu Cosmiq+ (--transport ble only, the Nordic UART service with\n"
    "20-byte notifications): a logbook of three dives (nitrox, gauge with one\n"
    "lost sample, a free dive at altitude; MAC 3C:71:BF:05:A2:11, firmware 7).\n"
    "Fault SPEC (Deepblu Cosmiq+): KIND[:command=C][,n=N][,line=L]\n"
    "   KIND    checksum       the answer line's checksum is wrong\n"
    "           malformed      a character of the line is not hexadecimal\n"
    "           silence        no answer\n"
    "           overlong       the line is 49 characters long\n"
    "           wrong-command  the line names another command\n"
    "           empty          the header or profile pieces carry no data\n"
    "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
    "                          profile selection, 0x43; 0x41 header, 0x40\n"
    "                          dive count, 0x58 firmware, 0x5A MAC, 0x20 clock)\n"
    "           line=L         the L-th line of its answer (default 1: the\n"
    "                          answer itself; 2 on: the pieces that follow)\n"
    "   Examples: checksum   malformed:command=0x41,line=2   silence:n=2\n"
    "\n"
    "Deep Six Excursion, Crest CR-4, Genesis Centauri and Scorpena Alpha\n"
    "(--transport ble only, the Nordic UART service advertised as\n"
    "\"EXCURSION\", \"Crest-CR4\", \"CENTAURI\" or \"ALPHA\"): newer firmware\n"
    "D01-6B with a logbook of four dives, two in the older fixed format\n"
    "(firmware D01-4C and D01-5B) and two in the descriptor format (nitrox;\n"
    "closed-circuit trimix with a deco stop); serial number 204871530.\n"
    "Fault SPEC (Deep Six Excursion): KIND[:command=C][,sub=S][,n=N]\n"
    "   KIND    checksum       the answer's checksum is wrong\n"
    "           silence        no answer\n"
    "           wrong-header   the answer names another sub-command\n"
    "           short          the answer loses its checksum byte\n"
    "           bad-echo       the date or time answer repeats another value\n"
    "           overlong       the last profile piece runs 16 bytes past the\n"
    "                          dive's end\n"
    "           empty          a profile piece carries no byte\n"
    "   WHERE   command=C,sub=S,n=N  the N-th request C S (default: the first\n"
    "                          profile piece, 0xC0 0x03; 0xC0 0x02 header,\n"
    "                          0xA0 0x02 software, 0xB0 0x01 date)\n"
    "   Examples: checksum   silence:sub=0x02,n=2   bad-echo:command=0xB0,sub=1\n"
    "\n"
    "Heinrichs Weikamp OSTC, Mk2, 2N and 2C: a memory image with two dives\n"
    "(serial number by model: 201, 1201, 4711, 7301; firmware 1.112). Fault\n"
    "SPEC: bad-header (the image starts wrong) or silence (no image).\n"
    "Heinrichs Weikamp OSTC 2, 3, cR, Plus, Sport and Nano: a logbook of four\n"
    "dives (serial number 12345, firmware 3.05); the OSTC 4 and 5: six dives\n"
    "in their own format (firmware 1.6.2) in the last logbook slots, one slot\n"
    "among them empty, the oldest dive without its samples (the device sends\n"
    "its header and a made-up profile); the Frog: two dives in its own format\n"
    "(firmware 3.02).\n"
    "Fault SPEC (Heinrichs Weikamp): KIND[:dive=N | :command=C[,n=N]]\n"
    "   KIND    refuse           the command is answered as unknown\n"
    "           silence          no answer at all\n"
    "           bad-echo         a wrong echo of the command\n"
    "           bad-ready        a wrong ready byte after the answer\n"
    "           short            the answer loses its last byte\n"
    "           header-mismatch  the dive differs from its logbook entry\n"
    "           corrupt-flash    a flash write lands one byte wrong\n"
    "           stall            the answer stops halfway (the rest never comes)\n"
    "           lost             the command never reaches the device (e.g.\n"
    "                            lost:command=0xFF, an exit that never arrives)\n"
    "   WHERE   dive=N           the request for the N-th dive, 1 = the newest\n"
    "                            (default: dive=1)\n"
    "           command=C,n=N    the N-th command with byte C (default n=1),\n"
    "                            e.g. command=0x6D for the logbook, 0x30 for a\n"
    "                            flash block write\n"
    "   Examples: bad-echo:dive=2   refuse:command=0x6D   corrupt-flash:command=0x30,n=5\n"
    "\n"
    "Oceanic Atom 2 family: the Oceanic Atom 2.0, OC1, Pro Plus X and F11, the\n"
    "Sherwood Sage and Amphos Air 2.0 and the Aqualung i300C (Bluetooth Low\n"
    "Energy: the Sage, name SG204817, the i300C, AQ300412, and the Pro Plus X,\n"
    "PX552017), each with a logbook of four dives (freedives on the F11; serial\n"
    "number 123456) in both wrapping rings, in the model's own record format;\n"
    "--image: 65520 bytes (Atom 2.0, Amphos Air 2.0), 65536 (i300C), 131072\n"
    "(OC1, F11), 262144 (Sage) or 4456448 (Pro Plus X).\n"
    "Fault SPEC (Oceanic Atom 2): KIND[:command=C][,n=N]\n"
    "   KIND    checksum        the answer's checksum is wrong\n"
    "           silence         no answer\n"
    "           refuse          the answer starts with 0xA5 instead of 0x5A\n"
    "           wrong-start     the answer starts with 0x00\n"
    "           short           the answer loses its last byte\n"
    "           stale-sequence  Bluetooth: the frames carry the previous\n"
    "                           sequence number\n"
    "   WHERE   command=C,n=N   the N-th command with first byte C (default:\n"
    "                           the first memory read, 0xB8 on the Sage and the\n"
    "                           Pro Plus X, 0xB4 on the F11, 0xB1 on the others;\n"
    "                           0x84 is the version request)\n"
    "   Examples: checksum   silence:n=3   refuse:command=0x84\n"
    "The Genesis React Pro White of that family is served too, with its dives in\n"
    "the Veo 250 format.\n"
    "\n"
    "Oceanic VT Pro family: the Oceanic VT Pro, the Wisdom and the Aeris 500 AI\n"
    "(its logbook by index, the indexes wrapping past 255), each with four dives\n"
    "(serial number 123456) in wrapping rings; --image: 32768 bytes, 131072 on\n"
    "the Aeris.\n"
    "Oceanic Veo 250 family: the Veo 250, the Genesis React Pro and the Insight,\n"
    "four dives each; --image: 32768 bytes.\n"
    "Fault SPEC (VT Pro, Veo 250): KIND[:command=C][,n=N]\n"
    "   KIND    checksum   the (first) page or identity checksum is wrong\n"
    "           silence    no answer\n"
    "           nak        0xA5 instead of the acknowledge 0x5A\n"
    "           short      the answer loses its last byte\n"
    "           trailer    Veo 250: the trailer is 0xA4 instead of 0xA5\n"
    "   WHERE   command=C,n=N  the N-th command with first byte C (default: the\n"
    "                          memory read, 0x34 on the VT Pro, 0x20 on the Veo 250)\n"
    "\n"
    "Pelagic i330R family (--transport ble): the Aqualung i330R and i330R\n"
    "Console and the Apeks DSX, three dives each. The device shows the PIN\n"
    "123456 and hands out a new access code for it; it knows no access code at\n"
    "start. It expects the authentication code of its model group from the file\n"
    "\"authcode.bin\" in qvsim's current directory (18 bytes: the DSX's nine,\n"
    "then the other models' nine; without the file: nine zero bytes).\n"
    "Fault SPEC (i330R): KIND[:command=C][,n=N]\n"
    "   KIND    silence        no answer\n"
    "           checksum       the first answer packet's checksum is wrong\n"
    "           wrong-command  the first answer packet names another command\n"
    "           short          the final packet comes 6 data bytes early\n"
    "           crc            the calibration data or flash map CRC is wrong\n"
    "           deny           the request is refused (code 13)\n"
    "   WHERE   command=C,n=N  the N-th request with command C (default 0x0D,\n"
    "                          the memory read)\n"
    "\n"
    "Uwatec Smart family (Smart Pro, Com, Tec, Z, Galileo, Aladin Tec and 2G,\n"
    "Meridian, Mantis, Chromis, G2, A1, A2, Luna 2.0, ...): the serial cradle's\n"
    "protocol on the pseudo-terminal. The built-in logbook holds three dives\n"
    "(serial number 20241211) in the record format of the model code (--model\n"
    "picks another of the family); --image serves dives saved with qvtool dump.\n"
    "Fault SPEC (Uwatec Smart): KIND[:command=C][,n=N]\n"
    "   KIND    silence        no answer, not even the echo\n"
    "           checksum       the answer packet's checksum is wrong\n"
    "           bad-echo       the echo of the command differs\n"
    "           nak            the command is not acknowledged\n"
    "           wrong-command  the answer names another command\n"
    "           overlong       the answer carries one byte too many\n"
    "           truncated      the answer stops one byte short\n"
    "           refuse         the answer's first byte is 0 (handshake refused)\n"
    "           wrong-size     the size before the dive data is one too large\n"
    "   WHERE   command=C,n=N  the N-th command with byte C (default n=1;\n"
    "                          command 0xC4, the dive data, or 0x1B for refuse)\n"
    "   Examples: checksum   silence:command=0x10   refuse:command=0x1C\n"
    "\n"
    "Uwatec Aladin (Air Twin, Sport Plus, Pro, Air Z, Air Z O2, Air Z Nitrox,\n"
    "Pro Ultra): a memory image with three dives (serial number 256245) in the\n"
    "record format of the model code (--model picks another), one wrapping\n"
    "around the end of the profile ring; the device sends it unasked half a\n"
    "second after the start and every two seconds. --image: 2048 bytes.\n"
    "Fault SPEC (Uwatec Aladin): KIND[:n=N]\n"
    "   KIND    checksum   the image's sum is wrong\n"
    "           preamble   55 55 00 comes before the image\n"
    "           truncated  the transfer stops 100 bytes short\n"
    "           silence    the transfer does not happen\n"
    "   WHERE   n=N        the N-th transfer (default n=1)\n"
    "Uwatec Memomouse: the same three dives of an Aladin Pro (--model picks\n"
    "another model's format), handed over newer than the host's device time;\n"
    "--image: a payload saved with qvtool dump.\n"
    "Fault SPEC (Uwatec Memomouse): KIND[:n=N]\n"
    "   KIND    checksum      a data packet's check byte is wrong\n"
    "           overlong      a data packet's length byte says 127\n"
    "           refuse        the download command is answered with NAK\n"
    "           wrong-answer  the download command is answered with 00\n"
    "           bad-message   the data message's check byte is wrong\n"
    "           silence       the data never comes\n"
    "   WHERE   n=N           the N-th data packet (checksum, overlong) or\n"
    "                         download command (the others); default n=1\n"
    "   Examples: refuse   checksum:n=2   refuse:n=2\n"
    "\n"
    "Suunto Solution: its 256-byte memory, handed over byte by byte, with a\n"
    "logbook of three dives (serial number 310502) that wraps around the end\n"
    "of the profile ring; --image: 256 bytes.\n"
    "Fault SPEC (Suunto Solution): KIND[:address=N]\n"
    "   KIND    wrong-byte     the answer's first byte is wrong (the host\n"
    "                          only warns)\n"
    "           silence        no answer from there on\n"
    "   WHERE   address=N      the offer of the byte at address N (1-255;\n"
    "                          default: the answer to the wake-up byte)\n"
    "   Examples: silence:address=100   wrong-byte\n"
    "\n"
    "Reefnet Sensus, Sensus Pro and Sensus Ultra: three dives (14 to 16 June\n"
    "2025, UTC) in the model's record format; the device clock counts seconds\n"
    "since 2024-01-01 00:00 UTC. The Sensus Pro, which answers a break (a\n"
    "pseudo-terminal carries none), and the Sensus Ultra send their handshake\n"
    "every half second while idle. --image: the memory (Sensus 32768 bytes,\n"
    "Sensus Pro 56320, Sensus Ultra 2080768 in memory order).\n"
    "Fault SPEC (Reefnet Sensus): header (the handshake says \"NO\"), silence\n"
    "(no handshake), checksum (the memory's sum is wrong), frame (\"EMD\" ends\n"
    "the transfer) or truncated (100 bytes short); each strikes once.\n"
    "Fault SPEC (Reefnet Sensus Pro): handshake (its CRC is wrong), silence,\n"
    "checksum (the memory's CRC is wrong) or truncated; each strikes once.\n"
    "Fault SPEC (Reefnet Sensus Ultra): KIND[:page=P][,n=N]\n"
    "   KIND    page-crc       the P-th page sent has a wrong CRC, N times in a\n"
    "                          row (the host asks for it again twice)\n"
    "           page-number    the P-th page carries the wrong number\n"
    "           handshake-crc  N handshakes with a wrong CRC\n"
    "           prompt         the first prompt byte is wrong\n"
    "           sense-crc      the sense packet's CRC is wrong\n"
    "           silence        N handshakes not sent (default: all)\n"
    "   Examples: page-crc:page=2,n=3   handshake-crc:n=2\n"
    "\n"
    "DiveSystem iDive and Ratio families (iDive, iX3M, iX3M 2, iDive 2, ATOM,\n"
    "Seac Jack and Guru): three dives (serial number 41234). Models up to 0x20\n"
    "(iDive) send 42-byte records, 0x21-0x56 (iX3M, firmware 3.5.0) 54-byte\n"
    "records, the later ones (firmware 4.2.3) three 64-byte records a packet\n"
    "with tank pressure, heading and a position; the iX3M 2 range and the\n"
    "ATOM also with --transport ble (named RATIO-41234). The boot loader\n"
    "(entered with 0A C9 4B) answers \"dsh01\" and takes a firmware file.\n"
    "Fault SPEC (DiveSystem iDive): KIND[:command=C][,n=N]\n"
    "   KIND    crc           the answer's CRC is wrong\n"
    "           busy          NAK 60 (try again) instead of the answer\n"
    "           silence       no answer\n"
    "           wrong-header  the answer repeats another command byte\n"
    "           unreadable    NAK 5F (the dive cannot be read)\n"
    "           refused       NAK 10\n"
    "           boot-resend   the boot loader asks for a frame again\n"
    "           boot-wait     the boot loader says wait before its ACK\n"
    "   WHERE   command=C,n=N the N-th request whose first byte is C (default:\n"
    "                         the first dive header, 0x79; 0xFF counts the\n"
    "                         boot loader's frames)\n"
    "   Each failed exchange is tried ten times in all.\n"
    "\n"
    "Suunto Eon, Solution Alpha and Solution Nitrox: the whole 2304-byte\n"
    "memory in one transfer, with a logbook of four dives (serial number\n"
    "101234; one nitrox dive) that wraps around the end of the profile ring;\n"
    "--image: 2304 bytes.\n"
    "Fault SPEC (Suunto Eon): checksum (the sum byte is wrong), silence (no\n"
    "transfer) or truncated (the transfer stops 100 bytes short); each\n"
    "strikes one download, in the order given.\n"
    "\n"
    "Suunto Vyper 2 and D9 families (Vyper 2, Cobra 2, Vyper Air, Cobra 3,\n"
    "HelO2; D9, D6, D4, D4i, D6i, D9tx, DX, Vyper Novo, Zoop Novo, D4f): a\n"
    "logbook of four dives (serial number 20240305) in the record format of\n"
    "the model code (--model picks another of the same family), stored so\n"
    "that one wraps around the end of the profile ring; the D9 family's\n"
    "models 0x19-0x20 talk at 115200 baud, the others at 9600. --image:\n"
    "32768 bytes, or 65536 for the D9 family's models 0x19-0x20.\n"
    "Fault SPEC (Suunto Vyper 2 and D9): KIND[:command=C][,n=N]\n"
    "   KIND    checksum          the answer's checksum is wrong\n"
    "           silence           no answer\n"
    "           short             the answer loses its last byte\n"
    "           overlong          one byte more before the checksum\n"
    "           wrong-header      the answer names another command\n"
    "           wrong-parameters  a read or write answer repeats another\n"
    "                             address\n"
    "           bad-echo          D9 family: one echoed byte is wrong\n"
    "           refuse            the clock answers code 0 (command 0x10)\n"
    "   WHERE   command=C,n=N     the N-th command with byte C (default: the\n"
    "                             first memory read, 0x05; 0x0F is the\n"
    "                             version, 0x10 the clock; n=1)\n"
    "   Each failed exchange is tried three times in all: a fault must strike\n"
    "   three commands in a row (n=1, n=2, n=3) to fail the operation.\n"
    "   Examples: checksum   silence:n=3   refuse:command=0x10\n"
    "\n"
    "Suunto EON Steel family (EON Steel, EON Core, D5, EON Steel Black), over\n"
    "--transport ble only: the file system \"0:/dives\" with a logbook of three\n"
    "dives (air, nitrox with a deco gas, closed circuit; serial number\n"
    "1734012345, firmware 2.5.10) in the device's self-describing log format.\n"
    "Fault SPEC (Suunto EON Steel): KIND[:n=N]\n"
    "   KIND    sequence   the reply carries another sequence number\n"
    "           magic      the reply's link magic is wrong\n"
    "           command    the reply names another command\n"
    "           short      the reply loses its last data byte\n"
    "           crc        the reply's CRC-32 is wrong\n"
    "           silence    no reply\n"
    "           overlong   a read reply carries 16 bytes more than asked for\n"
    "   WHERE   n=N        the reply to the N-th file read request (default 1)\n"
    "   Examples: crc   silence:n=2\n"
    "\n"
    "Divesoft Freedom and Liberty, over --transport ble only: messages in HDLC\n"
    "frames; the Freedom holds three dives in the version 2 log format (nitrox\n"
    "with a deco gas, closed-circuit trimix, a lake dive with a position), the\n"
    "Liberty two in the version 1 format (air, closed circuit); serial text\n"
    "\"DSFR-2301234567\" (serial number 2301234567), firmware 1.9.2.\n"
    "Fault SPEC (Divesoft Freedom): KIND[:type=T][,n=N]\n"
    "   KIND    crc        the answer's first fragment has a wrong CRC\n"
    "           sequence   the answer carries the next sequence number\n"
    "           order      the answer's first two fragments swap places\n"
    "           flags      the answer's first fragment has the host's flag\n"
    "           type       the answer's message type is one too high\n"
    "           short      the first fragment loses its last payload byte\n"
    "           silence    no answer\n"
    "           overlong   16 bytes more than asked for (the host warns)\n"
    "   WHERE   type=T     the request type: 2 connect, 4 device information,\n"
    "                      66 dive list, 64 dive data (default)\n"
    "           n=N        the N-th request of that type (default 1)\n"
    "   Examples: crc   silence:type=66   order:n=2\n"
    "\n"
    "McLean Extreme: on the pseudo-terminal or with --transport ble (the Nordic\n"
    "UART service) or bluetooth; a logbook of four dives (air, nitrox with\n"
    "oxygen, closed-circuit trimix, gauge at altitude; serial \"EXT-00417\").\n"
    "Fault SPEC (McLean Extreme): KIND[:command=C][,n=N]\n"
    "   KIND    checksum       the answer's checksum is wrong\n"
    "           silence        no answer\n"
    "           noise          stray bytes before the answer\n"
    "           wrong-command  the answer names another command\n"
    "           wrong-type     the answer's type byte is 1\n"
    "           empty          a dive's samples come as empty frames\n"
    "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
    "                          the first dive request, 0xA3; 0xAD firmware,\n"
    "                          0x91 serial, 0xA0 configuration)\n"
    "   Examples: checksum   silence:command=0xA0   noise:n=2\n"
    "\n"
    "Halcyon Symbios HUD and Handset, over --transport ble only (the Nordic\n"
    "UART service, advertised as \"H01\" or \"H07\" and the serial number):\n"
    "a logbook of three dives (air, nitrox with an oxygen-rich deco mix,\n"
    "closed-circuit trimix; serial number 20417, firmware 1.4.2).\n"
    "Fault SPEC (Halcyon Symbios): KIND[:command=C][,n=N][,block=B][,times=T]\n"
    "   KIND    crc            the answer's CRC-8 is wrong\n"
    "           silence        no answer (a block stream stops)\n"
    "           lost-ack       the host's ACK of the block is lost; the block\n"
    "                          comes again a second later\n"
    "           nak            the answer is a NAK with code 5 (not available)\n"
    "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
    "                          dive block stream, 0x09; 0x08 the logbook's,\n"
    "                          0x01 status, 0x04 logbook, 0x05 dive, 0x07 clock)\n"
    "           block=B        of a block stream, the B-th block (default 1)\n"
    "           times=T        that block is spoilt T times in a row (default 1;\n"
    "                          the host asks for a block four times at most)\n"
    "   Examples: crc   crc:block=2,times=4   lost-ack:n=2   silence:command=0x01\n"
    "\n"
    "Oceans S1 (--transport ble only, the Nordic UART service): a logbook of\n"
    "three text logs (air with a safety stop, nitrox with a decompression stop\n"
    "and a surface pause, a free-dive session under ice at 1 s a sample),\n"
    "version \"1.4 5a17\".\n"
    "Fault SPEC (Oceans S1): KIND[:command=NAME][,n=N][,block=B]\n"
    "   KIND    crc        block B of the transfer fails its CRC\n"
    "           sequence   block B carries the next sequence number\n"
    "           line       the first dive line of the list (dllist) or the\n"
    "                      first sample line of the dive (dlget) is garbled\n"
    "           silence    no answer\n"
    "           extra      the answer line carries extra text\n"
    "   WHERE   command=NAME,n=N  the N-th request NAME: version, utc, dllist\n"
    "                      or dlget (default: the first dlget); block=B: the\n"
    "                      B-th block of the transfer (default 1)\n"
    "   Examples: crc:block=2   sequence:command=dllist   silence:n=2\n"
    "\n"
    "Liquivision Xen, Xeo, Lynx and Kaon: the 2 MiB memory with a logbook of\n"
    "four dives (serial number 20117, version code 0x47488403) whose logbook\n"
    "and profile rings both wrap; --image: 2097152 bytes.\n"
    "Fault SPEC (Liquivision): KIND[:command=C][,n=N]\n"
    "   KIND    crc            the answer's CRC is wrong\n"
    "           silence        no answer\n"
    "           wrong-start    the answer starts with 0x00\n"
    "   WHERE   command=C,n=N  the N-th command whose first letter is C (default:\n"
    "                          the first page read, 0x50 'P'; 0x49 'I' info,\n"
    "                          0x4D 'M' more info)\n"
    "   Examples: crc   silence:n=2   wrong-start:command=0x49\n"
    "\n"
    "Seac Action, Screen and Tablet: the dive ring with four dives numbered 7\n"
    "to 10 (air, nitrox with a stop, two gases, a free dive; serial 2406117,\n"
    "firmware 0x01020304), the newest wrapping around the ring's end; the\n"
    "Tablet also with --transport ble (the Nordic UART service).\n"
    "Fault SPEC (Seac): KIND[:command=C][,n=N]\n"
    "   KIND    crc            the answer's CRC is wrong\n"
    "           silence        no answer\n"
    "           nak            a NAK with error code 0x05\n"
    "           wrong-command  the answer names another command\n"
    "           noise          stray bytes before the answer\n"
    "           bad-status     the status byte is 0x00\n"
    "           short          the answer lacks its last byte\n"
    "   WHERE   command=C,n=N  the N-th request whose command's low byte is C\n"
    "                          (default: the first memory read, 0x42, 0x52 on\n"
    "                          the Tablet; 0x40/0x50 range, 0x41/0x51 address)\n"
    "   Each exchange is tried five times in all.\n"
    "   Examples: crc   silence:n=2   nak:command=0x41\n"
    "\n"
    "Mares Icon HD family: the Matrix, Smart, Icon HD, Icon AIR, Puck Pro,\n"
    "Nemo Wide 2, Puck 2, Quad Air, Smart Air and Quad serve their flash\n"
    "memory with three dives in the ring (serial number 20140815; --image: a\n"
    "memory of the model's size); the Genius, Horizon, Puck Air 2, Sirius,\n"
    "Sirius L, Quad Ci, Quad 2 and Puck 4 serve an object dictionary with\n"
    "three dives (serial number 417263), also over --transport ble.\n"
    "Fault SPEC (Mares Icon HD): KIND[:command=C][,n=N]\n"
    "   KIND    trailer        the answer ends with 0x00 instead of 0xEA\n"
    "           silence        no answer\n"
    "           noise          a stray byte comes before the answer\n"
    "           nak            an object is refused (error code 0x08000020)\n"
    "           subindex       the object answer names another subindex\n"
    "           nibble         a segment starts with the wrong toggle nibble\n"
    "           empty          a segment carries no byte (variable packets)\n"
    "           short          the answer's payload loses its last byte\n"
    "   WHERE   command=C,n=N  the N-th command with byte C (default: the first\n"
    "                          memory read 0xE7, object initiate 0xBF for nak\n"
    "                          and subindex, segment 0xAC for nibble and empty)\n"
    "   Examples: trailer:n=3   nak:n=6   silence:command=0xC2\n"
    "\n"
    "Mares Nemo family: the memory (model byte 0, 17 or 18 as the model\n"
    "says; serial number 2718) with two freedive series, the newer one with\n"
    "its depth profiles, and two scuba dives; the device sends it unasked\n"
    "1.5 s after the port opens and again every 3 s. Mares Puck family and\n"
    "Darwin: the memory (serial number 3141 and 4242) read with the ASCII-hex\n"
    "commands; --image: a memory of the model's size.\n"
    "Fault SPEC (Mares Nemo): KIND[:n=N]\n"
    "   KIND    first, second, both  the N-th packet's first, second or both\n"
    "                          copies have a bad sum\n"
    "           unequal        both copies have right sums but differ\n"
    "Fault SPEC (Mares Puck, Darwin): KIND[:n=N]\n"
    "   KIND    checksum, silence, header (a wrong first byte), echo (Darwin)\n"
    "   WHERE   n=N            the N-th read command (default 1)\n"
    "\n"
    "Sporasub SP2: the 64 KiB memory with four breath-hold dives (serial\n"
    "number 4711); --image: 65536 bytes.\n"
    "Fault SPEC (Sporasub SP2): KIND[:command=C][,n=N]\n"
    "   KIND    checksum       the answer's checksum is wrong\n"
    "           silence        no answer\n"
    "           wrong-command  the answer carries another command byte\n"
    "           short          the answer loses its last byte\n"
    "           refuse         the clock is refused (answer byte 1)\n"
    "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
    "                          the first memory read, 0x12; 0x10 version,\n"
    "                          0x39 clock)\n"
    "   Examples: checksum   silence:n=3   refuse:command=0x39\n"
    "\n"
    "Tecdiving DiveComputer.eu: on the pseudo-terminal or with --transport\n"
    "bluetooth; a logbook of three dives (air, closed circuit on two\n"
    "setpoints, under ice at altitude; serial number 199233).\n"
    "Fault SPEC (Tecdiving DiveComputer.eu): KIND[:command=C][,n=N]\n"
    "   KIND    crc            the answer's CRC is wrong\n"
    "           silence        no answer\n"
    "           noise          stray bytes before the answer\n"
    "           wrong-command  the answer names another command\n"
    "           short          the answer's first packet loses its last byte\n"
    "           entry          the logbook's newest entry differs from its dive\n"
    "   WHERE   command=C,n=N  the N-th request with command byte C (default:\n"
    "                          the first dive request, 0x58; 0x53 initialise,\n"
    "                          0x57 logbook)\n"
    "   Examples: crc   silence:command=0x57   crc:n=2\n";

// ---------------------------------------------------------------------------
// Model table

// The first row whose "Vendor Product" or product alone equals name,
// ignoring letter case (the rule qvtool's -d follows).
std::optional<Model> find_model(const std::string &name)
{
    qv_iterator_t *iterator = nullptr;
    if (qv_descriptor_iterator_new(&iterator) != QV_STATUS_SUCCESS)
        throw Failure("cannot walk the model table.");

    std::optional<Model> found;
    qv_descriptor_t *descriptor = nullptr;
    while (!found && qv_iterator_next(iterator, &descriptor) == QV_STATUS_SUCCESS) {
        if (descriptor == nullptr)
            continue;
        const char *vendor = qv_descriptor_get_vendor(descriptor);
        const char *product = qv_descriptor_get_product(descriptor);
        if (product != nullptr) {
            const std::string full = std::string(vendor ? vendor : "") + " " + product;
            if ((vendor != nullptr && strcasecmp(name.c_str(), full.c_str()) == 0) ||
                strcasecmp(name.c_str(), product) == 0) {
                found = Model{vendor ? vendor : "", product, qv_descriptor_get_type(descriptor),
                              qv_descriptor_get_model(descriptor), qv_descriptor_get_transports(descriptor)};
            }
        }
        qv_descriptor_free(descriptor);
    }
    qv_iterator_free(iterator);
    return found;
}

// ---------------------------------------------------------------------------
// Bluetooth Low Energy

// The services --ble-service forces.
struct Forced {
    const char *name;
    BleDescription describe;
};
const Forced forced_services[] = {
    {"uart", ble::nordic_uart},
    {"credits", ble::credit_uart},
};

// ---------------------------------------------------------------------------
// Options

constexpr int OPTION_BLE_SERVICE = 256;
constexpr int OPTION_BLE_DROP = 257;
constexpr char DEFAULT_ADDRESS[] = "C0:FF:EE:00:00:01";

// Six colon-separated hex bytes, like "C0:FF:EE:00:00:01".
bool valid_address(const std::string &text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c))
            return false;
    }
    return true;
}

// A --ble-drop option: KIND[:write=N|notification=N].
qvsim::FakeLinkDrop parse_ble_drop(const std::string &spec)
{
    static const FaultKind<qvsim::FakeDropKind> kinds[] = {
        {"disconnect", qvsim::FakeDropKind::disconnect},
        {"remove", qvsim::FakeDropKind::remove},
        {"leave", qvsim::FakeDropKind::leave},
    };
    qvsim::FakeLinkDrop drop;
    drop.kind = fault_kind(spec, kinds);
    std::optional<unsigned long> write, notification;
    parse_places(spec, {{"write", &write}, {"notification", &notification}}, "(1 to 65535)");
    if (write && notification)
        throw Failure(bad_fault(spec) + "give write= or notification=, not both.");
    drop.notification = static_cast<unsigned int>(notification.value_or(0));
    drop.write = notification ? 0 : static_cast<unsigned int>(write.value_or(1));
    return drop;
}

Options parse_options(int argc, char *argv[], bool &help)
{
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},         {"device", required_argument, nullptr, 'd'},
        {"image", required_argument, nullptr, 'i'},  {"fault", required_argument, nullptr, 'f'},
        {"model", required_argument, nullptr, 'm'},  {"transport", required_argument, nullptr, 't'},
        {"address", required_argument, nullptr, 'a'}, {"name", required_argument, nullptr, 'n'},
        {"ble-service", required_argument, nullptr, OPTION_BLE_SERVICE},
        {"ble-drop", required_argument, nullptr, OPTION_BLE_DROP},   {nullptr, 0, nullptr, 0},
    };

    Options options;
    help = false;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":hd:i:f:m:t:a:n:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            help = true;
            break;
        case 'd':
            options.device = optarg;
            break;
        case 'i':
            options.image = optarg;
            break;
        case 'f':
            options.faults.push_back(optarg);
            break;
        case 'm': {
            std::optional<unsigned long> value = parse_number(optarg);
            if (!value || *value > 0xFF)
                throw Failure(std::string("invalid model code \"") + optarg + "\" (a number from 0 to 255).");
            options.model = static_cast<unsigned int>(*value);
            break;
        }
        case 't':
            if (std::strcmp(optarg, "serial") == 0)
                options.transport = Transport::serial;
            else if (std::strcmp(optarg, "ble") == 0)
                options.transport = Transport::ble;
            else if (std::strcmp(optarg, "bluetooth") == 0)
                options.transport = Transport::bluetooth;
            else
                throw Failure(std::string("invalid transport \"") + optarg + "\" (serial, ble or bluetooth).");
            break;
        case 'a':
            if (!valid_address(optarg))
                throw Failure(std::string("invalid Bluetooth address \"") + optarg +
                              "\" (six hex bytes separated by colons, like C0:FF:EE:00:00:01).");
            options.address = optarg;
            for (char &c : *options.address) // the daemon's form
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            break;
        case 'n':
            if (*optarg == '\0')
                throw Failure("the Bluetooth name must not be empty.");
            options.name = optarg;
            break;
        case OPTION_BLE_SERVICE: {
            bool known = false;
            for (const auto &entry : forced_services)
                known = known || std::strcmp(optarg, entry.name) == 0;
            if (!known)
                throw Failure(std::string("unknown GATT service \"") + optarg +
                              "\" for --ble-service (uart or credits).");
            options.ble_service = optarg;
            break;
        }
        case OPTION_BLE_DROP:
            options.ble_drop = parse_ble_drop(optarg);
            break;
        case ':':
            throw Failure(std::string("option ") + argv[optind - 1] + " needs an argument.");
        default:
            // optopt names an unknown short option; an unknown long one is
            // the argument just passed.
            throw Failure((optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                       : std::string("unknown option ") + argv[optind - 1]) +
                          " (see qvsim --help).");
        }
    }
    if (optind < argc)
        throw Failure(std::string("unexpected argument \"") + argv[optind] + "\" (see qvsim --help).");
    if (options.transport == Transport::serial && (options.address || options.name))
        throw Failure("--address and --name apply to --transport ble and bluetooth only.");
    if (options.ble_service && options.transport != Transport::ble)
        throw Failure("--ble-service applies to --transport ble only.");
    if (options.ble_drop && options.transport != Transport::ble)
        throw Failure("--ble-drop applies to --transport ble only.");
    return options;
}

// Checks that the model can be served over the chosen Bluetooth transport
// and describes the fake device that serves it.
qvsim::FakeDevice bluetooth_device(const Model &model, const Simulator &simulator, const Options &options)
{
    qvsim::FakeDevice fake;
    fake.address = options.address.value_or(DEFAULT_ADDRESS);
    fake.name = model.product;
    if (options.transport == Transport::ble) {
        BleDescription describe = simulator.ble;
        if (options.ble_service) {
            for (const auto &entry : forced_services) {
                if (*options.ble_service == entry.name)
                    describe = entry.describe;
            }
        } else if (!(model.transports & QV_TRANSPORT_BLE)) {
            throw Failure("the " + model.name() + " does not use Bluetooth Low Energy.");
        }
        if (describe == nullptr)
            throw Failure("the " + model.name() +
                          " is not simulated over Bluetooth Low Energy yet (--ble-service uart serves it over "
                          "the Nordic UART service for testing).");
        describe(model, options, fake);
    } else {
        if (!(model.transports & QV_TRANSPORT_BLUETOOTH))
            throw Failure("the " + model.name() + " does not use Bluetooth (the Serial Port Profile).");
        fake.spp = true;
    }
    if (options.name)
        fake.name = *options.name;
    fake.link_drop = options.ble_drop;
    return fake;
}

// Waits for a stop signal; a failure of the served device ends the wait
// with an error instead.
void wait_for_stop(const sigset_t &stop_signals, const std::function<std::string()> &failure)
{
    for (;;) {
        const timespec poll_interval = {0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&stop_signals, nullptr, &poll_interval);
        if (sig > 0)
            return;
        if (sig < 0 && errno != EAGAIN && errno != EINTR)
            throw Failure(std::string("cannot wait for signals: ") + std::strerror(errno));
        const std::string message = failure();
        if (!message.empty())
            throw Failure("the simulator stopped: " + message);
    }
}

// Starts the server, prints where it is reached (the first of where's two
// texts) as the first line of standard output, tells on standard error how
// the model is served (the second) and serves until a stop signal.
template <typename Server, typename Where>
void serve(Server &server, const sigset_t &stop_signals, const std::string &cannot_start, const Model &model,
           Where where)
{
    std::string error;
    if (!server.start(&error))
        throw Failure(cannot_start + error);

    const std::pair<std::string, std::string> reached = where();
    std::printf("%s\n", reached.first.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "qvsim: serving the %s %s; stop with Ctrl-C.\n", model.name().c_str(),
                 reached.second.c_str());
    wait_for_stop(stop_signals, [&server] { return server.failure(); });
    server.stop();
}

int run(int argc, char *argv[])
{
    bool help = false;
    const Options options = parse_options(argc, argv, help);
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (options.device.empty())
        throw Failure("no model given: qvsim -d \"<Vendor Product>\" (see qvsim --help).");

    const std::optional<Model> model = find_model(options.device);
    if (!model)
        throw Failure("unknown dive computer \"" + options.device + "\" (qvtool list shows the supported ones).");
    const Simulator *simulator = nullptr;
    for (const auto &row : simulators()) {
        if (row.family == model->family)
            simulator = &row;
    }
    if (simulator == nullptr)
        throw Failure("the " + model->name() + " is not simulated yet.");

    std::optional<qvsim::FakeDevice> fake_device;
    if (options.transport != Transport::serial) {
        fake_device = bluetooth_device(*model, *simulator, options);
        const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0')
            throw Failure("DBUS_SYSTEM_BUS_ADDRESS is not set: the Bluetooth transports serve a fake Bluetooth "
                          "daemon on that bus (a private one, never the system's own).");
    }

    std::unique_ptr<qvsim::Device> device;
    try {
        device = simulator->make(*model, options);
    } catch (const std::invalid_argument &e) {
        throw Failure(std::string("cannot set up the simulator: ") + e.what() + ".");
    }

    // The signals that end the simulator are taken synchronously: blocked
    // here, before the server thread starts (it inherits the mask), and
    // waited for below. An interrupt or hangup that was ignored when the
    // program started (a background job of a script) stays ignored: a
    // blocked signal would be queued even though ignored.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&stop_signals, sig);
    }
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
        throw Failure("cannot block the stop signals.");

    if (fake_device) {
        if (options.transport == Transport::ble)
            fake_device->device = device.get();
        else
            fake_device->spp_device = device.get();
        const std::string address = fake_device->address;
        qvsim::FakeBluez fake;
        fake.add_device(std::move(*fake_device));
        const std::string kind = options.transport == Transport::ble ? "Bluetooth Low Energy"
                                                                     : "Bluetooth (Serial Port Profile)";
        serve(fake, stop_signals, "cannot serve the fake Bluetooth daemon: ", *model, [&] {
            return std::make_pair(address, "as " + address + " over " + kind);
        });
        return 0;
    }

    qvsim::PtyServer server(*device);
    serve(server, stop_signals, "cannot open the pseudo-terminal: ", *model, [&server] {
        return std::make_pair(server.path(), "on " + server.path());
    });
    return 0;
}

} // namespace

} // namespace qvsim_tool

int main(int argc, char *argv[])
{
    try {
        return qvsim_tool::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qvsim: %s\n", e.what());
        return 1;
    }
}
