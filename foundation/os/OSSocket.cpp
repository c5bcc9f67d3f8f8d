/*
 * Runs TCP and UDP sockets on the POSIX socket calls, with deadlines and with aborts from other
 * threads. The descriptor is an atomic in which -1 means closed: whoever exchanges it for -1 must
 * close it, and a thread coming back from a wait finds the -1 and returns AbortedError. Most
 * waiting goes through waitData(), which polls and leaves a record in the calling thread.
 * Addresses are converted by ZTParseSockAddr() and ZTBuildSockAddr(). The interface scan in init()
 * can switch the process to IPv6 sockets, so it has to run before sockets are opened.
 */
#include "OSSocket.h"

#include "OSFile.h"
#include "OSThread.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Errors are compared by address, as connect() does with WouldBlockError.get(). Return the
// constant itself; another string with the same text would not match.
ZTErrorConst const OSSocket::ReadingTimeoutError{"read time-out"};
ZTErrorConst const OSSocket::WritingTimeoutError{"write time-out"};
ZTErrorConst const OSSocket::ConnectTimeoutError{"connect time-out"};
ZTErrorConst const OSSocket::ReadingEndError{"connection closed by peer"};
ZTErrorConst const OSSocket::WouldBlockError{"operation would block"};
ZTErrorConst const OSSocket::AddressInUseError{"network address/port is already in use"};
ZTErrorConst const OSSocket::NoRouteError{"no route to host"};
ZTErrorConst const OSSocket::HostIsDownError{"host is down"};
ZTErrorConst const OSSocket::ConnectionRefusedError{"connection refused"};
ZTErrorConst const OSSocket::ConnectionResetError{"connection reset by peer"};
ZTErrorConst const OSSocket::ResponseTimeoutError{"no response"};
ZTErrorConst const OSSocket::NoIPv6Error{"IPv6 is not supported"};
ZTErrorConst const OSSocket::AbortedError{"socket aborted"};
ZTErrorConst const ZTSocketReadingBadEventError{"unknown socket event while reading"};
ZTErrorConst const ZTSocketWritingBadEventError{"unknown socket event while writing"};
ZTErrorConst const ZTUnsupportedError{"unsupported socket operation"};
ZTErrorConst const ZTFlowControlError{"flow control failure: send() returned 0"};
// Stands after the constants because objects in one source file are initialised in the order of
// their definitions.
static ZTErrorRegistrar const socketErrors{&OSSocket::ReadingTimeoutError,
                                           &OSSocket::WritingTimeoutError,
                                           &OSSocket::ConnectTimeoutError,
                                           &OSSocket::ReadingEndError,
                                           &OSSocket::WouldBlockError,
                                           &OSSocket::AddressInUseError,
                                           &OSSocket::NoRouteError,
                                           &OSSocket::HostIsDownError,
                                           &OSSocket::ConnectionRefusedError,
                                           &OSSocket::ConnectionResetError,
                                           &OSSocket::ResponseTimeoutError,
                                           &OSSocket::NoIPv6Error,
                                           &OSSocket::AbortedError,
                                           &ZTSocketReadingBadEventError,
                                           &ZTSocketWritingBadEventError,
                                           &ZTUnsupportedError,
                                           &ZTFlowControlError};

ZTStringConst const ResolverFileName{"/etc/resolv.conf"};
// Above 0, sockets and addresses are built as IPv6; at 0 or below, as IPv4. The interface scan
// raises 0 to 1 when it keeps an IPv6 address, while a negative value makes it drop such addresses
// and stays as it is.
std::atomic<int> ZTUseIPv6{0};
// The first address the interface scan kept; zero when it met nothing but loopback and link-local
// ones.
ZBInetAddr ZTFirstIPAddress;
bool ZTCanUseSystemPorts = false;
ZBInetAddr OSSocket::defaultAddress;
// When set, it replaces getifaddrs() as the source of interfaces. It gets the two arrays and their
// capacity and returns the number filled.
OSSocket::InterfaceLister OSSocket::interfaceLister = nullptr;
char const* OSSocket::resolverFilePath = nullptr;

namespace {

// The largest unsigned value means no limit: waitData() turns it into a poll() time-out of -1, and
// acceptConnection() skips the poll and blocks in accept().
constexpr unsigned kNoDeadline = 0xFFFFFFFFu;
unsigned char const dummyPacket[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// Records what the calling thread waits for, so that thread scans and the stuck-socket sweep see it.
// The activity goes up after the socket and deadline and comes down before them: a reader that
// sees the activity finds the rest of the record in place.
class WaitRecord {
  public:
    WaitRecord(char const* activity, OSSocket* socket, unsigned deadline)
        : thread(OSThread::currentThread()) {
        // A thread without an OSThread object has nowhere to keep the record, so the wait goes on
        // unrecorded.
        if (!thread) return;
        // Without a socket just the activity text is set, so the thread is not shown as waiting on
        // a socket.
        if (socket) {
            thread->waitDeadline = deadline;
            thread->socketWaited = socket;
        }
        thread->activity = activity;
    }
    ~WaitRecord() {
        if (!thread) return;
        // The fields are reset, not put back to earlier values, so an activity set before this
        // object was made is gone afterwards.
        thread->activity = nullptr;
        thread->socketWaited = nullptr;
        thread->waitDeadline = kNoDeadline;
    }
    // A copy would clear the record in its own destructor while the wait is still going on.
    WaitRecord(WaitRecord const&) = delete;
    WaitRecord& operator=(WaitRecord const&) = delete;

  private:
    OSThread* thread;
};

// Call it straight after the failing system call, before anything else can change errno. The
// open() methods fetch the error before they close the socket for this reason.
ZTString const* lastError() {
    return ZTUnixError(errno);
}

// The old flags are read first so that setting this one keeps the others. With it, a program
// started by exec does not inherit the socket.
void setCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool isLoopbackOrZero(ZBInetV6 const& a) {
    if (a.isZero()) return true;
    if (a.isIPv4() && a.words[3] == 0x7F000001) return true;
    return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == 0 && a.words[3] == 1;
}

// Takes one interface address through the filters and appends its text, with the mask at the same
// index in masks. An empty array marks the start of a new scan, which is why ZTFirstIPAddress is
// reset before any filter can return.
void inetAddressIntoArray(ZBArray& addresses, ZBInetV6 const& address, ZBInetV6 const& mask, ZBArray* masks) {
    if (addresses.count() == 0) ZTFirstIPAddress = ZBInetAddr();
    // fe80::1 has 0xFE800000 as its first word, and the shift leaves 0xFE80. Link-local addresses
    // are dropped because they mean nothing without the interface they belong to.
    if (isLoopbackOrZero(address) || (address.words[0] >> 16) == 0xFE80) return;
    char text[64];
    char* end = address.writeToText(text, 63, false);
    *end = 0;
    // Duplicates are found by their text. Returning before either array is touched keeps addresses
    // and masks in step.
    if (addresses.containsCStringNoCase(text)) return;
    if (!address.isIPv4()) {
        if (ZTUseIPv6.load() < 0) return;
        // One usable IPv6 address is enough to make later sockets of the whole process IPv6.
        ZTUseIPv6 = 1;
    }
    if (ZTFirstIPAddress.isZero()) static_cast<ZBInetV6&>(ZTFirstIPAddress) = address;
    addresses.addCString(text);
    if (masks) {
        char maskText[64];
        char* e = mask.writeToText(maskText, 63, true);
        *e = 0;
        masks->addCString(maskText);
    }
}

// Returns the number of entries filled, or -1 when the system gives no list. Entries beyond max
// are left out.
int systemInterfaces(ZBInetV6* addresses, ZBInetV6* masks, int max) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int n = 0;
    for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
        // getifaddrs() may list an interface without an address, so the pointer is tested before
        // the family is read.
        if (!i->ifa_addr) continue;
        // AF_PACKET entries (one per link) carry no IP address.
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        ZBInetPair pair;
        ZTParseSockAddr(i->ifa_addr, pair);
        addresses[n] = pair.address;
        // IPv6 entries keep this zero mask; the netmask is read for IPv4 alone.
        masks[n] = ZBInetV6();
        if (family == AF_INET) {
            if (i->ifa_netmask) {
                ZBInetPair m;
                ZTParseSockAddr(i->ifa_netmask, m);
                masks[n] = m.address;
            } else {
                // Without a netmask the address counts as a single host, 255.255.255.255.
                masks[n].setIPv4(0xFFFFFFFFu);
            }
        }
        ++n;
    }
    freeifaddrs(list);
    return n;
}

}  // namespace

// --- socket addresses ---

ZTString const* ZTParseSockAddr(sockaddr const* address, ZBInetPair& pair) {
    // Clearing first means that a null address or another family gives an empty pair and still no
    // error, so callers have to look at the pair.
    pair = ZBInetPair();
    if (!address) return nullptr;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        // Copied instead of read through a cast pointer, which keeps clear of alignment and
        // aliasing trouble.
        std::memcpy(&in, address, sizeof in);
        pair.address.setIPv4(ntohl(in.sin_addr.s_addr));
        pair.port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        for (int k = 0; k < 4; ++k) {
            // Word k takes bytes 4k to 4k+3 in network order and is kept in host order, so ::1
            // ends with words[3] equal to 1.
            uint32_t w;
            std::memcpy(&w, in6.sin6_addr.s6_addr + 4 * k, 4);
            pair.address.words[k] = ntohl(w);
        }
        pair.port = ntohs(in6.sin6_port);
    }
    return nullptr;
}

// On entry length is the room in buffer, on success the size used. The family follows ZTUseIPv6
// and not the address, because it must agree with the socket makeSysSocket() creates from the same
// setting.
ZTString const* ZTBuildSockAddr(void* buffer, unsigned long& length, ZBInetPair const& pair) {
    if (ZTUseIPv6.load() > 0) {
        if (length < sizeof(sockaddr_in6)) return OSSocket::AbortedError;
        sockaddr_in6 in6;
        std::memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(pair.port);
        ZBInetV6 a = pair.address;
        // The IPv4 any address is stored all zero; as an IPv6 socket address it is the IPv6 any address.
        for (int k = 0; k < 4; ++k) {
            uint32_t w = htonl(a.words[k]);
            std::memcpy(in6.sin6_addr.s6_addr + 4 * k, &w, 4);
        }
        std::memcpy(buffer, &in6, sizeof in6);
        length = sizeof in6;
        return nullptr;
    }
    if (length < sizeof(sockaddr_in)) return OSSocket::AbortedError;
    // An IPv4 socket address has no room for a real IPv6 address, so this is refused rather than
    // cut down to its last word.
    if (!pair.address.isIPv4()) return OSSocket::NoIPv6Error;
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(pair.port);
    in.sin_addr.s_addr = htonl(pair.address.words[3]);
    std::memcpy(buffer, &in, sizeof in);
    length = sizeof in;
    return nullptr;
}

void ZTInitUnix() {
    // Writing to a connection the peer has closed would otherwise end the process; with the signal
    // ignored the call fails with an error instead. The setting holds for the whole process, and
    // ZTRetireUnix() does not undo it.
    signal(SIGPIPE, SIG_IGN);
}
void ZTRetireUnix() {}

// --- OSSocket ---

OSSocket::~OSSocket() {
    // The exchange leaves one owner of the descriptor. If an abort already took it, this gets -1
    // and closes nothing; a second close could hit a number the system has since given to another
    // file. The unqualified close() is the member below.
    int old = fd.exchange(-1);
    if (old >= 0) close(old);
}

// An earlier socket is closed first, so an object can be opened again.
ZTString const* OSSocket::makeSysSocket(sysSocketMode mode) {
    int old = fd.exchange(-1);
    if (old >= 0) close(old);
    bool v6 = ZTUseIPv6.load() > 0;
    int s = socket(v6 ? AF_INET6 : AF_INET, mode == streamMode ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0) return lastError();
    if (v6) {
        // Dual stack whatever the system default says, so IPv4 peers arrive as mapped addresses.
        int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // New descriptors start out blocking, so the remembered mode must be reset or setBlocking()
    // could skip a change that is needed.
    blocking = true;
    fd = s;
    ZTMarkOpenFD(s);
    return nullptr;
}

void OSSocket::close(int f) {
    // Callers pass the result of fd.exchange(-1) unchecked, and -1 means that another thread took
    // the descriptor first.
    if (f == -1) return;
    OSThread* self = OSThread::currentThread();
    if (self) self->activity = "shutting down the socket";
    // shutdown() is what wakes a poll() on this descriptor in another thread; close() alone does not.
    shutdown(f, SHUT_RDWR);
    if (self) self->activity = "closing socket";
    ::close(f);
    ZTMarkCloseFD(f);
    if (self) self->activity = nullptr;
}

// The remembered mode saves the system call when nothing changes, and it is updated after success
// alone, so it still describes the descriptor when the call fails.
ZTString const* OSSocket::setBlocking(bool on) {
    if (on == blocking) return nullptr;
    ZTString const* error = setBlocking(fd.load(), on);
    if (!error) blocking = on;
    return error;
}

ZTString const* OSSocket::setBlocking(int f, bool on) {
    int flags = fcntl(f, F_GETFL);
    if (flags < 0) return lastError();
    // Just the one bit changes; the other status flags go back as they were read.
    flags = on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(f, F_SETFL, flags) < 0 ? lastError() : nullptr;
}

ZTString const* OSSocket::setTOS(unsigned char tos) {
    int value = tos;
    return setsockopt(fd.load(), IPPROTO_IP, IP_TOS, &value, sizeof value) < 0 ? lastError() : nullptr;
}

ZTString const* OSSocket::setSocketOption(int option, void const* value, unsigned long size) {
    return setsockopt(fd.load(), SOL_SOCKET, option, value, socklen_t(size)) < 0 ? lastError() : nullptr;
}

// On entry size is the room at value, on success the number of bytes stored. On failure it is left
// alone.
ZTString const* OSSocket::getSocketOption(int option, void* value, unsigned long& size) {
    socklen_t n = socklen_t(size);
    if (getsockopt(fd.load(), SOL_SOCKET, option, value, &n) < 0) return lastError();
    size = n;
    return nullptr;
}

ZTString const* OSSocket::setIntSocketOption(int option, int value) {
    return setSocketOption(option, &value, sizeof value);
}

ZTString const* OSSocket::setRecvBuffer(unsigned long size) {
    return setIntSocketOption(SO_RCVBUF, int(size));
}
ZTString const* OSSocket::setSendBuffer(unsigned long size) {
    return setIntSocketOption(SO_SNDBUF, int(size));
}

static ZTString const* readIntOption(OSSocket& s, int option, unsigned long& size) {
    int value = 0;
    unsigned long n = sizeof value;
    ZTString const* error = s.getSocketOption(option, &value, n);
    size = error ? 0 : static_cast<unsigned long>(value);
    return error;
}

// Linux reports twice the size that was set (its bookkeeping share is included).
ZTString const* OSSocket::getRecvBuffer(unsigned long& size) {
    return readIntOption(*this, SO_RCVBUF, size);
}
ZTString const* OSSocket::getSendBuffer(unsigned long& size) {
    return readIntOption(*this, SO_SNDBUF, size);
}

// A closed socket counts as success. On an open one the option has to be set before bind(), the
// call it influences.
ZTString const* OSSocket::setReuseAddress() {
    if (fd.load() == -1) return nullptr;
    return setIntSocketOption(SO_REUSEADDR, 1);
}

// A closed socket yields an empty pair and no error, so check the pair as well as the result.
ZTString const* OSSocket::peerAddressAndPort(ZBInetPair& pair) {
    pair = ZBInetPair();
    sockaddr_storage a;
    socklen_t n = sizeof a;
    int f = fd.load();
    if (f < 0) return nullptr;
    if (getpeername(f, reinterpret_cast<sockaddr*>(&a), &n) < 0) return lastError();
    return ZTParseSockAddr(reinterpret_cast<sockaddr*>(&a), pair);
}

ZTString const* OSSocket::localAddressAndPort(ZBInetPair& pair) {
    pair = ZBInetPair();
    sockaddr_storage a;
    socklen_t n = sizeof a;
    int f = fd.load();
    if (f < 0) return nullptr;
    if (getsockname(f, reinterpret_cast<sockaddr*>(&a), &n) < 0) return lastError();
    return ZTParseSockAddr(reinterpret_cast<sockaddr*>(&a), pair);
}

ZTString const* OSSocket::getSelfSendAddress(ZBInetPair& pair) {
    ZTString const* error = localAddressAndPort(pair);
    if (pair.address.isZero()) pair.address.setIPv4(0x7F000001);
    return error;
}

// Waits until this socket, or other if given, is ready. The deadline is an absolute time in
// seconds: 0 polls once without waiting and kNoDeadline waits without end. A non-zero timeoutMs
// takes the place of the deadline. Null means ready; otherReady tells whether the result concerns
// the second socket.
ZTString const* OSSocket::waitData(unsigned deadline, bool forWriting, char const* activity,
                                   unsigned timeoutMs, OSSocket* other, bool* otherReady) {
    if (otherReady) *otherReady = false;
    ZTString const* timeoutError = forWriting ? WritingTimeoutError : ReadingTimeoutError;
    short const wanted = forWriting ? POLLOUT : POLLIN;
    for (;;) {
        pollfd fds[2];
        fds[0] = {fd.load(), wanted, 0};
        nfds_t n = 1;
        if (other) fds[n++] = {other->fd.load(), wanted, 0};
        unsigned now = ZTGMTTime();
        int waitMs;
        if (timeoutMs) {
            // This form is for waits under a second: 250 stays 250, while 5000 is cut to 999.
            waitMs = int(timeoutMs < 999 ? timeoutMs : 999);
            // A deadline already past keeps an interrupted short wait from starting again. With
            // now at 1000 it becomes 999, so the next round returns the time-out error.
            deadline = now - 1;
        } else if (deadline == 0) {
            waitMs = 0;
            deadline = now - 1;
        } else if (deadline == kNoDeadline) {
            waitMs = -1;
        } else {
            // A deadline equal to now still gets one poll with no wait; one second later it has
            // passed.
            if (deadline < now) return timeoutError;
            // Worked out in 64 bits, since 4294968 seconds times 1000 would wrap in 32. The result
            // is then held to the largest int poll() accepts.
            unsigned long long ms = (unsigned long long)(deadline - now) * 1000u;
            waitMs = ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
        }
        int rc;
        {
            // The socket is recorded for limited waits on a single socket; endless and paired
            // waits leave just the activity text. With waitMs at 5000 the recorded deadline is now
            // + 5.
            bool recordSocket = waitMs >= 0 && !other;
            WaitRecord record(activity, recordSocket ? this : nullptr,
                              now + unsigned(waitMs >= 0 ? waitMs / 1000 : 0));
            rc = poll(fds, n, waitMs);
        }
        int err = errno;
        // Tested before the poll result. An abort sets fd to -1 and then shuts the descriptor
        // down, which wakes this poll with events that would otherwise pass for data or a hang-up.
        if (fd.load() == -1) return AbortedError;
        if (rc < 0) {
            if (err != EINTR) return timeoutError;
            // After a signal the loop goes round with the deadline alone, so an ordinary wait
            // continues for the time that is left.
            timeoutMs = 0;
            continue;
        }
        if (rc == 0) return timeoutError;
        // When both sockets are ready the second one wins.
        if (other && (fds[1].revents & wanted)) {
            if (otherReady) *otherReady = true;
            return nullptr;
        }
        // Readiness is tested before the hang-up, because a peer can send its last data and close
        // at once; that data must still be read.
        if (fds[0].revents & wanted) return nullptr;
        if (other && (fds[1].revents & POLLHUP)) {
            if (otherReady) *otherReady = true;
            return ConnectionResetError;
        }
        if (fds[0].revents & POLLHUP) return ConnectionResetError;
        // Neither readiness nor hang-up, so some other event such as POLLERR is left; the flag
        // still says which socket had it.
        if (other && fds[1].revents && otherReady) *otherReady = true;
        return forWriting ? ZTSocketWritingBadEventError.get() : ZTSocketReadingBadEventError.get();
    }
}

void OSSocket::init() {
    initOS();
    ZBArray scratch;
    // The list itself is thrown away. The scan is run for what it leaves in ZTFirstIPAddress and
    // ZTUseIPv6.
    getAllIPAddresses(scratch, nullptr);
}

void OSSocket::retire() {
    retireOS();
}

bool OSSocket::isIPV6Enabled() {
    return ZTUseIPv6.load() > 0;
}

// Port 8080 is open to any user, port 80 to root or when ZTCanUseSystemPorts is set.
bool OSSocket::canUseSystemPort(unsigned short port) {
    return port >= 1024 || ZTCanUseSystemPorts || geteuid() == 0;
}

void OSSocket::getAllIPAddresses(ZBArray& addresses, ZBArray* masks) {
    // Has to come first: inetAddressIntoArray() takes an empty array as the start of a new scan.
    addresses.removeAllObjects();
    if (masks) masks->removeAllObjects();
    constexpr int kMax = 256;
    ZBInetV6 found[kMax], foundMasks[kMax];
    int n = interfaceLister ? interfaceLister(found, foundMasks, kMax)
                            : systemInterfaces(found, foundMasks, kMax);
    // A failed listing gives n as -1, so the loop does not run and the arrays stay empty. The kMax
    // test guards against a lister that reports more than it was given room for.
    for (int i = 0; i < n && i < kMax; ++i)
        if (!found[i].isZero()) inetAddressIntoArray(addresses, found[i], foundMasks[i], masks);
}

// Stores the addresses of the "nameserver" lines in file order and returns how many, at most max.
// The keyword must begin the line, so comments and indented lines are passed over.
int OSSocket::readResolvFile(ZBData const& contents, ZBInetAddr* addresses, int max) {
    int stored = 0;
    char const* p = contents.chars();
    char const* end = p + contents.length;
    while (p && p < end) {
        // The search is bounded by the length, so the contents need no closing zero and the last
        // line needs no newline.
        char const* eol = static_cast<char const*>(std::memchr(p, '\n', size_t(end - p)));
        char const* lineEnd = eol ? eol : end;
        unsigned long length = static_cast<unsigned long>(lineEnd - p);
        // More than 11 characters means the ten of the keyword, a blank and at least one of the
        // address.
        if (length > 11 && std::memcmp(p, "nameserver", 10) == 0 && stored < max) {
            char const* q = p + 10;
            while (q < lineEnd && (*q == ' ' || *q == '\t')) ++q;
            // The newline is part of the comparison so that the whole address must match. It lies
            // just past lineEnd, which is why the room is measured up to end. The any address here
            // stands for a resolver on this host, hence 127.0.0.1.
            if (end - q >= 8 && std::memcmp(q, "0.0.0.0\n", 8) == 0) {
                addresses[stored] = ZBInetAddr();
                addresses[stored++].setIPv4(0x7F000001);
            } else {
                ZBInetAddr a;
                char const* cursor = q;
                // A line that cannot be read is logged and uses up no slot, so the stored
                // addresses stay without gaps.
                if (a.readFromText(cursor, lineEnd))
                    addresses[stored++] = a;
                else
                    ZTLog(ZTLogError, "nameserver address format error: %p", unsigned(lineEnd - q), q);
            }
        }
        p = eol ? eol + 1 : end;
    }
    return stored;
}

// A missing file, an unreadable one and one without usable lines all return 0; the first two are
// also logged.
int OSSocket::readDNSAddresses(ZBInetAddr* addresses, int max) {
    char const* path = resolverFilePath ? resolverFilePath : ResolverFileName->getText();
    if (!OSFile::fileExists(path)) {
        // There is no directory-service dump tool here, and its fixed /tmp file would be unsafe to use.
        ZTLog(ZTLogError, "failed to dump nameserver info");
        return 0;
    }
    ZBMutableData contents;
    if (ZTString const* error = OSFile::readFileContents(contents, path, false)) {
        ZTString const* name = ZTString::newString(path);
        ZTLog(ZTLogError, "failed to read the file %@. %X", name, error);
        name->release();
        return 0;
    }
    return readResolvFile(contents, addresses, max);
}

// --- UDP ---

ZTString const* OSDatagramSocket::open(ZBInetPair const& local, bool reuseAddress) {
    if (ZTString const* error = makeSysSocket(datagramMode)) return error;
    if (reuseAddress && fd.load() != -1) setReuseAddress();
    ZBActivity activity("creating UDP port");
    sockaddr_storage a;
    unsigned long length = sizeof a;
    if (ZTString const* error = ZTBuildSockAddr(&a, length, local)) return error;
    if (bind(fd.load(), reinterpret_cast<sockaddr*>(&a), socklen_t(length)) < 0) {
        // Fetched before close(), whose own system calls may change errno.
        ZTString const* error = lastError();
        int old = fd.exchange(-1);
        close(old);
        return error;
    }
    // Read back after bind() because a request for port 0 lets the system choose; localAddress
    // then holds the real port.
    localAddressAndPort(localAddress);
    setCloseOnExec(fd.load());
    return nullptr;
}

ZTString const* OSDatagramSocket::sendPacket(void const* data, unsigned long length, ZBInetPair const& to) {
    ZBActivity activity("sending UDP data");
    sockaddr_storage a;
    unsigned long n = sizeof a;
    if (ZTString const* error = ZTBuildSockAddr(&a, n, to)) return error;
    // A datagram is sent whole or not at all, so the number of bytes needs no check.
    if (sendto(fd.load(), data, length, 0, reinterpret_cast<sockaddr*>(&a), socklen_t(n)) < 0)
        return lastError();
    return nullptr;
}

// On entry *length is the room in buffer, on success the size of the datagram. The sender is
// stored in from when that is not null.
ZTString const* OSDatagramSocket::receivePacket(void* buffer, unsigned long* length, ZBInetPair* from,
                                                unsigned deadline, unsigned timeoutMs) {
    bool waited = false;
    // A blocking socket is polled first because recvfrom() itself knows no deadline. Without any
    // limit the poll is left out and recvfrom() does the waiting.
    if (blocking && (deadline != kNoDeadline || timeoutMs)) {
        if (ZTString const* error = waitData(deadline, false, "waiting for UDP data", timeoutMs))
            return error;
        waited = true;
    }
    for (;;) {
        int f = fd.load();
        if (f == -1) return AbortedError;
        sockaddr_storage a;
        socklen_t n = sizeof a;
        // Zeroed so that a receive that fills in no address parses as an unknown family and gives
        // an empty pair.
        std::memset(&a, 0, sizeof a);
        ssize_t got;
        {
            ZBActivity activity("reading UDP data");
            got = recvfrom(f, buffer, *length, 0, reinterpret_cast<sockaddr*>(&a), &n);
        }
        // An abort shuts the descriptor down, which ends the receive with nothing: not a datagram.
        if (fd.load() == -1) return AbortedError;
        // Zero bytes is a valid, empty datagram and counts as success.
        if (got >= 0) {
            if (from) ZTParseSockAddr(reinterpret_cast<sockaddr*>(&a), *from);
            *length = static_cast<unsigned long>(got);
            return nullptr;
        }
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
            // A non-blocking socket waits here, after a first try found nothing. The short
            // time-out is used for one wait; later rounds pass 0 and go by the deadline.
            if (ZTString const* error =
                    waitData(deadline, false, "waiting for UDP data", waited ? 0 : timeoutMs))
                return error;
            waited = true;
            continue;
        }
        if (from) ZTParseSockAddr(reinterpret_cast<sockaddr*>(&a), *from);
        return ZTUnixError(err);
    }
}

// Ends a blocked receive by sending a small packet to the socket's own address. After a successful
// send the descriptor stays open and the receiver gets that packet; if nothing could be sent, the
// descriptor is taken away and closed instead.
void OSDatagramSocket::abortPending() {
    if (fd.load() == -1) return;
    ZBInetPair target;
    getSelfSendAddress(target);
    OSDatagramSocket waker;
    bool sent = false;
    if (!waker.open(ZBInetPair::empty, true)) {
        sent = !waker.sendPacket(dummyPacket, sizeof dummyPacket, target);
        // Gives the receiving thread time to take the packet before this call returns.
        OSThread::delayInMilliseconds(100);
    }
    if (!sent) {
        int old = fd.exchange(-1);
        close(old);
    }
}

// --- TCP ---

ZTString const* OSConnectionSocket::connect(ZBInetPair const& remote, ZBInetPair const& local,
                                            unsigned deadline, bool reuseAddress, bool nonBlocking) {
    if (ZTString const* error = makeSysSocket(streamMode)) return error;
    blocking = true;
    // Closes the half-made socket and hands the error through. The exchange lets an abort in
    // another thread get there first, in which case close() receives -1 and does nothing.
    auto fail = [this](ZTString const* error) {
        int old = fd.exchange(-1);
        close(old);
        return error;
    };
    if (reuseAddress)
        if (ZTString const* error = setReuseAddress()) return fail(error);
    // A zero local address leaves both address and port to the system, even when local.port is
    // set.
    if (!local.address.isZero()) {
        sockaddr_storage a;
        unsigned long n = sizeof a;
        ZTString const* error = ZTBuildSockAddr(&a, n, local);
        if (!error && bind(fd.load(), reinterpret_cast<sockaddr*>(&a), socklen_t(n)) < 0) error = lastError();
        if (error) return fail(error);
    }
    // Must precede ::connect(), which then returns at once and leaves the waiting to waitData().
    // In blocking mode the system decides how long to try, and the deadline is not consulted.
    if (nonBlocking)
        if (ZTString const* error = setBlocking(false)) return error;
    sockaddr_storage a;
    unsigned long n = sizeof a;
    if (ZTString const* error = ZTBuildSockAddr(&a, n, remote)) return fail(error);
    ZTString const* error = nullptr;
    for (;;) {
        int f = fd.load();
        if (f == -1) return AbortedError;
        int rc;
        {
            ZBActivity activity("opening TCP connection");
            rc = ::connect(f, reinterpret_cast<sockaddr*>(&a), socklen_t(n));
        }
        if (rc == 0) break;
        if (errno == EINTR) continue;
        error = lastError();
        break;
    }
    // An attempt still under way arrives as this constant, so the wait for its end starts here.
    if (error == WouldBlockError.get()) {
        error = waitData(deadline, true, "a-opening TCP connection");
        // waitData() knows reading and writing alone, so its writing time-out is renamed for the
        // caller.
        if (error == WritingTimeoutError.get()) error = ConnectTimeoutError;
        if (!error) {
            // Becoming writable says that the attempt has ended, not that it worked. A refused
            // connection gets here too, and its error has to be fetched from SO_ERROR.
            int soError = 0;
            socklen_t len = sizeof soError;
            getsockopt(fd.load(), SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError) error = ZTUnixError(soError);
        }
    }
    return error ? fail(error) : nullptr;
}

// Returns after the first piece that arrives, which may be shorter than size, so a caller that
// needs a full block has to loop.
ZTString const* OSConnectionSocket::read(void* buffer, unsigned long size, int timeoutSeconds,
                                         unsigned long* received) {
    if (received) *received = 0;
    unsigned start = ZTGMTTime();
    // Zero seconds becomes deadline 0, a single look without waiting; 10 becomes start + 10. It is
    // worked out once, so interruptions do not lengthen the wait.
    unsigned deadline = timeoutSeconds ? start + unsigned(timeoutSeconds) : 0;
    for (;;) {
        // recv() on a blocking socket could sleep past the deadline, so readiness comes first. A
        // non-blocking socket tries recv() at once and waits when that finds nothing.
        if (blocking)
            if (ZTString const* error = waitData(deadline, false, "waiting for TCP data")) return error;
        int f = fd.load();
        if (f == -1) return AbortedError;
        ssize_t got;
        {
            WaitRecord record("reading TCP data", this,
                              timeoutSeconds < 0 ? kNoDeadline : ZTGMTTime() + unsigned(timeoutSeconds));
            got = recv(f, buffer, size, 0);
        }
        if (got > 0) {
            if (received) *received = static_cast<unsigned long>(got);
            return nullptr;
        }
        // Zero bytes marks the end of the stream: the peer has finished sending.
        if (got == 0) return ReadingEndError;
        int err = errno;
        if (err == EINTR) {
            // A blocking socket waits at the top of the loop anyway; this adds the wait the other
            // mode would miss.
            if (!blocking)
                if (ZTString const* error = waitData(deadline, false, "waiting for TCP data")) return error;
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!timeoutSeconds) return ReadingTimeoutError;
            if (!blocking)
                if (ZTString const* error = waitData(deadline, false, "waiting for TCP data")) return error;
            continue;
        }
        return ZTUnixError(err);
    }
}

ZTString const* OSConnectionSocket::write(void const* data, unsigned long length, int timeoutSeconds) {
    // One deadline covers the whole write, however many pieces it takes.
    unsigned deadline = ZTGMTTime() + unsigned(timeoutSeconds);
    auto const* p = static_cast<unsigned char const*>(data);
    ZTString const* error = nullptr;
    while (length) {
        int f = fd.load();
        if (f == -1) return AbortedError;
        ssize_t sent;
        {
            WaitRecord record("sending TCP data", this, timeoutSeconds < 0 ? kNoDeadline : deadline);
            sent = send(f, p, length, MSG_NOSIGNAL);
        }
        // send() with bytes to send takes some or fails, so 0 is made an error rather than tried
        // again without progress.
        if (sent == 0) return ZTFlowControlError;
        if (sent > 0) {
            // send() may take a part. Of 1000 bytes with 600 accepted, the next round starts at
            // byte 600 with 400 left.
            p += sent;
            length -= static_cast<unsigned long>(sent);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return lastError();
        }
        error = waitData(deadline, true, "TCP flow control");
        if (error) return error;
    }
    return error;
}

// Waits on two connections and reads from whichever has something, for passing data between them.
// It polls directly, not through waitData().
ZTString const* OSConnectionSocket::readFromEither(OSConnectionSocket& other, void* buffer,
                                                   unsigned long size, int timeoutSeconds,
                                                   unsigned long* received, bool* fromOther) {
    if (received) *received = 0;
    for (;;) {
        pollfd fds[2] = {{fd.load(), POLLIN, 0}, {other.fd.load(), POLLIN, 0}};
        int rc;
        {
            ZBActivity activity("waiting for TCP data (proxy)");
            rc = poll(fds, 2, timeoutSeconds * 1000);
        }
        if (rc <= 0) return ReadingTimeoutError;
        // Any event counts, hang-ups and errors included, so that recv() can report what happened.
        // If both sockets have events the second is read, and the first stays ready for the next
        // call.
        bool useOther = fds[1].revents != 0;
        // Set before the receive, so the caller also knows which side ended or failed.
        if (fromOther) *fromOther = useOther;
        ssize_t got;
        {
            ZBActivity activity("reading TCP data (proxy)");
            got = recv(useOther ? fds[1].fd : fds[0].fd, buffer, size, 0);
        }
        if (got > 0) {
            if (received) *received = static_cast<unsigned long>(got);
            return nullptr;
        }
        if (got == 0) return ReadingEndError;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return lastError();
    }
}

// 0 stops reading, 1 stops writing, any other value stops both. The descriptor stays open and
// still has to be closed.
void OSConnectionSocket::shutdownChannel(int how) {
    int f = fd.load();
    if (f < 0) return;
    ZBActivity activity("shutting down socket");
    shutdown(f, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
}

void OSConnectionSocket::asyncAbort() {
    // fd becomes -1 before the shutdown wakes anyone, so a thread returning from its poll sees the
    // abort and not a mere hang-up.
    int old = fd.exchange(-1);
    if (old < 0) return;
    ZBActivity activity("aborting socket");
    // Without the shutdown a thread polling this descriptor would sleep on until its time-out.
    shutdown(old, SHUT_RDWR);
    if (::close(old) != 0) ZTLog(ZTLogError, "failed to abort a socket. %X", lastError());
    ZTMarkCloseFD(old);
}

void OSConnectionSocket::abortAndClose() {
    int old = fd.exchange(-1);
    if (old >= 0) close(old);
}

// Just the descriptors change places; the blocking flags stay with their objects, so both should
// be in the same mode. The exchange takes several steps, so no other thread may use either socket
// meanwhile.
void OSConnectionSocket::swapSockets(OSConnectionSocket& other) {
    int mine = fd.load();
    fd = other.fd.load();
    other.fd = mine;
}

ZTString const* OSListenerSocket::open(ZBInetPair const& local) {
    sockaddr_storage a;
    unsigned long n = sizeof a;
    // Built before the socket is made, so an address that cannot be used leaves an earlier socket
    // open.
    if (ZTString const* error = ZTBuildSockAddr(&a, n, local)) return error;
    if (ZTString const* error = makeSysSocket(streamMode)) return error;
    ZBActivity activity("creating listener socket");
    setCloseOnExec(fd.load());
    // Lets a restarted server bind its port while connections of the previous run are still
    // winding down.
    setReuseAddress();
    // listen() runs when bind() succeeded, so errno belongs to the one that failed. Up to 150
    // connections may queue for accept(), or fewer if the system limit is lower.
    if (bind(fd.load(), reinterpret_cast<sockaddr*>(&a), socklen_t(n)) < 0 || listen(fd.load(), 150) < 0) {
        ZTString const* error = lastError();
        int old = fd.exchange(-1);
        close(old);
        return error;
    }
    return nullptr;
}

// On success the caller owns the raw descriptor in *newFd and must close it; on any error it is
// -1.
ZTString const* OSListenerSocket::acceptConnection(int* newFd, ZBInetPair* peer, unsigned deadline) {
    *newFd = -1;
    for (;;) {
        // Without a deadline the thread blocks in accept() itself, and selfConnectTillClosed() is
        // there to bring it out.
        if (deadline != kNoDeadline)
            if (ZTString const* error = waitData(deadline, false, "waiting for TCP connections"))
                return error;
        int f = fd.load();
        if (f == -1) return AbortedError;
        sockaddr_storage a;
        socklen_t n = sizeof a;
        int s;
        {
            ZBActivity activity("accepting TCP connection");
            s = accept(f, reinterpret_cast<sockaddr*>(&a), &n);
        }
        if (s < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        ZTMarkOpenFD(s);
        *newFd = s;
        if (peer) ZTParseSockAddr(reinterpret_cast<sockaddr*>(&a), *peer);
        return nullptr;
    }
}

// Connects to the listener's own port so that a blocked accept() returns, then gives the accepting
// thread time to close the listener.
void OSListenerSocket::selfConnectTillClosed(unsigned milliseconds) {
    if (fd.load() == -1) return;
    ZBInetPair target;
    getSelfSendAddress(target);
    OSConnectionSocket temporary;
    if (temporary.connect(target, ZBInetPair::empty, ZTGMTTime() + 1, false, false)) return;
    // Looks every 30 milliseconds and stops early once the listener is closed. With 300 that makes
    // at most ten sleeps.
    for (unsigned waited = 0; waited < milliseconds && fd.load() != -1; waited += 30)
        OSThread::delayInMilliseconds(30);
    temporary.abortAndClose();
}

void OSListenerSocket::asyncAbort() {
    selfConnectTillClosed(300);
    // The accepting thread may have closed the listener during the wait above; the exchange then
    // gives -1 and nothing is closed twice.
    int old = fd.exchange(-1);
    if (old >= 0) {
        shutdown(old, SHUT_RDWR);
        ::close(old);
        ZTMarkCloseFD(old);
    }
}
