// BSD sockets for the library and the plug-in: readiness waits that record themselves in the
// calling thread, UDP with a wake-up for a blocked receiver, TCP connections and listeners, the
// conversion to and from system socket addresses, local interface addresses and name servers.
#pragma once

#include "ZBInetAddr.h"
#include "ZTObject.h"

#include <atomic>

class ZBArray;
class ZBData;
struct sockaddr;

class OSSocket {
  public:
    enum sysSocketMode { datagramMode = 0, streamMode = 1 };

    OSSocket() = default;
    OSSocket(OSSocket const&) = delete;
    OSSocket& operator=(OSSocket const&) = delete;
    ~OSSocket();

    ZTString const* makeSysSocket(sysSocketMode mode);
    static void close(int fd);
    ZTString const* setBlocking(bool on);
    static ZTString const* setBlocking(int fd, bool on);
    ZTString const* setTOS(unsigned char tos);
    ZTString const* setSocketOption(int option, void const* value, unsigned long size);
    ZTString const* getSocketOption(int option, void* value, unsigned long& size);
    ZTString const* setIntSocketOption(int option, int value);
    ZTString const* setRecvBuffer(unsigned long size);
    ZTString const* setSendBuffer(unsigned long size);
    ZTString const* getRecvBuffer(unsigned long& size);
    ZTString const* getSendBuffer(unsigned long& size);
    ZTString const* setReuseAddress();
    ZTString const* peerAddressAndPort(ZBInetPair& pair);
    ZTString const* localAddressAndPort(ZBInetPair& pair);
    ZTString const* getSelfSendAddress(ZBInetPair& pair);
    ZTString const* waitData(unsigned deadline, bool forWriting, char const* activity, unsigned timeoutMs = 0,
                             OSSocket* other = nullptr, bool* otherReady = nullptr);

    static void init();
    static void retire();
    static void initOS() {}
    static void retireOS() {}
    static bool isIPV6Enabled();
    static bool canUseSystemPort(unsigned short port);
    static void getAllIPAddresses(ZBArray& addresses, ZBArray* masks);
    static int readDNSAddresses(ZBInetAddr* addresses, int max);
    static int readResolvFile(ZBData const& contents, ZBInetAddr* addresses, int max);

    // Test seam for the interface list: when set, replaces getifaddrs. It fills `addresses` (and
    // `masks` with the same count) and answers how many; a negative answer is a listing failure.
    typedef int (*InterfaceLister)(ZBInetV6* addresses, ZBInetV6* masks, int max);
    static InterfaceLister interfaceLister;
    // Test seam: the resolver file read by readDNSAddresses.
    static char const* resolverFilePath;

    // -1 when closed or aborted; aborting threads set it to -1 before closing the descriptor.
    std::atomic<int> fd{-1};
    bool blocking = true;

    static ZBInetAddr defaultAddress;
    static ZTErrorConst const ReadingTimeoutError, WritingTimeoutError, ConnectTimeoutError, ReadingEndError,
        WouldBlockError, AddressInUseError, NoRouteError, HostIsDownError, ConnectionRefusedError,
        ConnectionResetError, ResponseTimeoutError, NoIPv6Error, AbortedError;
};

class OSDatagramSocket : public OSSocket {
  public:
    ZTString const* open(ZBInetPair const& local, bool reuseAddress);
    ZTString const* sendPacket(void const* data, unsigned long length, ZBInetPair const& to);
    ZTString const* receivePacket(void* buffer, unsigned long* length, ZBInetPair* from, unsigned deadline,
                                  unsigned timeoutMs);
    void abortPending();
    ZBInetPair localAddress;
};

class OSConnectionSocket : public OSSocket {
  public:
    ZTString const* connect(ZBInetPair const& remote, ZBInetPair const& local, unsigned deadline,
                            bool reuseAddress, bool nonBlocking);
    ZTString const* read(void* buffer, unsigned long size, int timeoutSeconds, unsigned long* received);
    ZTString const* write(void const* data, unsigned long length, int timeoutSeconds);
    ZTString const* readFromEither(OSConnectionSocket& other, void* buffer, unsigned long size,
                                   int timeoutSeconds, unsigned long* received, bool* fromOther);
    void shutdownReceiving() { shutdownChannel(0); }
    void shutdownSending() { shutdownChannel(1); }
    void shutdownBoth() { shutdownChannel(2); }
    void shutdownChannel(int how);
    void asyncAbort();
    void abortAndClose();
    void swapSockets(OSConnectionSocket& other);
};

class OSListenerSocket : public OSSocket {
  public:
    ZTString const* open(ZBInetPair const& local);
    ZTString const* acceptConnection(int* newFd, ZBInetPair* peer, unsigned deadline);
    void asyncAbort();
    void selfConnectTillClosed(unsigned milliseconds);
};

ZTString const* ZTParseSockAddr(sockaddr const* address, ZBInetPair& pair);
ZTString const* ZTBuildSockAddr(void* buffer, unsigned long& length, ZBInetPair const& pair);
void ZTInitUnix();
void ZTRetireUnix();

extern std::atomic<int> ZTUseIPv6;
extern ZBInetAddr ZTFirstIPAddress;
extern bool ZTCanUseSystemPorts;
extern ZTStringConst const ResolverFileName;
extern ZTErrorConst const ZTSocketReadingBadEventError, ZTSocketWritingBadEventError, ZTUnsupportedError,
    ZTFlowControlError;
