/*
 * Checks the stack's request validation with a client that shares no code with it: a Python script
 * using aioice, written to a temporary file and run as a child process. The script sends six
 * Binding requests over loopback to a StunStack, for which Authority knows one user and key and
 * Answerer replies to the requests that pass validation. Each answer comes back as a printed name
 * and code, which the test collects in a map and compares with the expected one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "CredentialsAuthority.h"
#include "MessageFactory.h"
#include "StunMessageEvent.h"
#include "StunStack.h"
#include "TestSupport.h"

using namespace stacktest;

namespace {

// An independent STUN client: each case prints its name and the answer's code (0 for success,
// -1 for no answer).
const char* kClient = R"PY(
import socket, struct, sys
from aioice import stun
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(2.0)
def ask(name, data, key=None):
    s.sendto(data, ("127.0.0.1", port))
    try:
        answer = stun.parse_message(s.recv(2048), integrity_key=key)
    except socket.timeout:
        print(name, -1); return
    code = answer.attributes["ERROR-CODE"][0] if "ERROR-CODE" in answer.attributes else 0
    print(name, code)
def request(attrs, key=None):
    m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
    for k, v in attrs: m.attributes[k] = v
    if key is not None: m.add_message_integrity(key)
    return bytes(m)
ask("unknown-user", request([("USERNAME", "abc")]))
ask("integrity-without-user", request([], key=b"pass"))
ask("user-without-integrity", request([("USERNAME", "LFRAG:R")]))
ask("wrong-key", request([("USERNAME", "LFRAG:R")], key=b"wrong"))
ask("right-key", request([("USERNAME", "LFRAG:R")], key=b"pass"))
m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
raw = bytearray(bytes(m)) + struct.pack("!HH", 0x0030, 4) + b"abcd"
raw[2:4] = struct.pack("!H", len(raw) - 20)
ask("unknown-attribute", bytes(raw))
)PY";

class Authority : public Object, public CredentialsAuthority {
  public:
    std::vector<unsigned char> GetLocalKey(const std::string& user) override {
        // The client sends "LFRAG:R" while the lookups here know just "LFRAG", so the right-key
        // case succeeds only if the stack cuts the name at the colon before it asks. Other users
        // get an empty key.
        return user == "LFRAG" ? std::vector<unsigned char>{'p', 'a', 's', 's'}
                               : std::vector<unsigned char>();
    }
    std::vector<unsigned char> GetRemoteKey(const std::string& user, const std::string&) override {
        return GetLocalKey(user);
    }
    bool CheckLocalUserName(const std::string& user) override { return user == "LFRAG"; }
};

class Answerer : public Object, public RequestListener {
  public:
    void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& e) override {
        auto request = CQvtSmartPtr<Request>(e->GetMessage()->ThisPtr<Request>(true));
        auto response = MessageFactory::CreateBindingResponse(request, e->GetRemoteAddress(),
                                                              CQvtSmartPtr<TransportAddress>(),
                                                              CQvtSmartPtr<TransportAddress>());
        // The answer carries the request's own id, by which a STUN client matches it, and leaves
        // through the local address the request came in on.
        e->GetStunStack()->SendResponse(e->GetMessage()->GetTransactionID(), response, e->GetLocalAddress(),
                                        e->GetRemoteAddress());
    }
    bool Equals(const CQvtSmartPtr<RequestListener>& o) override {
        // Identity, not content: the pointer is to the RequestListener base, so this is converted
        // to that base before the two are compared.
        return o.get() == static_cast<RequestListener*>(this);
    }
};

}  // namespace

TEST(AioiceClientTest, ValidationAnswersAsAnIndependentClientExpects) {
    ResetStackProperties();
    System::SetProperty("Pellorin.ALWAYS_SIGN", "true");
    uint16_t port = FreePort();
    auto stack = NewOwned<StunStack>();
    auto socket = NewOwned<DatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
    stack->AddSocket(socket);
    stack->GetCredentialsManager()->RegisterAuthority(
        CQvtSmartPtr<CredentialsAuthority>(NewOwned<Authority>()));
    stack->AddRequestListener(CQvtSmartPtr<RequestListener>(NewOwned<Answerer>()));

    // The process id in the name keeps test runs going on at the same time from overwriting each
    // other's script.
    std::string script = "/tmp/kv-aioice-" + std::to_string(::getpid()) + ".py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << kClient;
    // Six requests waiting at most 2 seconds each take about 12 seconds at worst, well inside the
    // limit of 30. Standard error is merged in so that a Python traceback shows up in the failure
    // message.
    std::string cmd = "timeout 30 /usr/bin/python3 " + script + " " + std::to_string(port) + " 2>&1";
    std::map<std::string, int> codes;
    std::string output;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p)) {
            output += line;
            std::istringstream in(line);
            std::string name;
            int code;
            // A line that is not a word followed by a number, such as part of a traceback, gives
            // no code but stays in the output.
            if (in >> name >> code) codes[name] = code;
        }
        ::pclose(p);
    }
    std::remove(script.c_str());
    // The socket belongs to the test, not to the stack: it is taken out of the stack first and
    // closed by its owner at the end, which lets its receive thread finish.
    stack->RemoveSocket(Addr("127.0.0.1", port));
    stack->ShutDown();
    socket->Close();
    ResetStackProperties();

    // A request left unanswered shows up as -1 and a script that could not run as an empty map, so
    // either one fails the comparison.
    std::map<std::string, int> expected = {{"unknown-user", 401},
                                           {"integrity-without-user", 400},
                                           {"user-without-integrity", 401},
                                           {"wrong-key", 401},
                                           {"right-key", 0},
                                           {"unknown-attribute", 420}};
    EXPECT_EQ(expected, codes) << output;
}
