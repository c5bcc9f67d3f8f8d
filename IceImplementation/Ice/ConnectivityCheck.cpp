/*
 * Runs both sides of ICE connectivity checks over STUN: sending paced binding requests for
 * candidate pairs and judging the answers, and answering the peer's requests. On the client side a
 * thread per started check list picks a pair, and the transaction it sends carries that pair as
 * application data, so a later response or time-out finds the pair again. The outcome sets the
 * pair's state, may unfreeze pairs and start other streams' lists, and leads to a fresh look at
 * the whole list. The server side supplies keys, settles role conflicts, answers, and then passes
 * the check to the agent, which holds the role, streams and credentials both sides use.
 */
#include "ConnectivityCheck.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Agent.h"
#include "AttributeFactory.h"
#include "Candidate.h"
#include "CandidatePair.h"
#include "CheckList.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MessageFactory.h"
#include "MultiplexingDatagramSocket.h"
#include "StunMessageEvent.h"
#include "StunStack.h"
#include "TransactionID.h"

const char* const ConnectivityCheckClient::s_logger = "ConnectivityCheckClient";
const char* const ConnectivityCheckServer::s_logger = "ConnectivityCheckServer";

namespace {

// Counted per transaction id in m_resends, so a new check of the same pair, which gets a new id,
// starts again from zero.
constexpr int kMaxResends = 3;

// A pair without a component gives a null stream, and CheckListOf turns a null stream into a null
// list, so callers can chain the two and test just the final result.
CQvtSmartPtr<IceMediaStream> StreamOf(const CandidatePair& pair) {
    CQvtSmartPtr<IceComponent> component = pair.GetParentComponent();
    return component.get() != nullptr ? component->GetParentStream() : CQvtSmartPtr<IceMediaStream>();
}

CQvtSmartPtr<CheckList> CheckListOf(const CQvtSmartPtr<IceMediaStream>& stream) {
    return stream.get() != nullptr ? stream->GetCheckList() : CQvtSmartPtr<CheckList>();
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The part before the first colon, or the whole text when there is none: "abc:xyz" and "abc" both
// give "abc". In a check that reaches us this part has to be our own fragment.
std::string Fragment(const std::string& userName) {
    const size_t colon = userName.find(':');
    return colon == std::string::npos ? userName : userName.substr(0, colon);
}

// The local address of the socket a check leaves through: for a server-reflexive candidate that is its
// base's, not the candidate's own.
std::string StunSocketText(const LocalCandidate& local) {
    // This text is built inside StartCheckForPair's catch block. An exception leaving here would
    // skip that method's null return and reach the pace maker's own handler, which ends the
    // thread, so a failed lookup falls back to the candidate's address.
    try {
        CQvtSmartPtr<MultiplexedDatagramSocket> socket =
            local.GetStunSocket(CQvtSmartPtr<TransportAddress>());
        if (socket.get() != nullptr) return socket->GetLocalSocketAddress().ToString();
    } catch (const std::exception&) {
    }
    return local.GetTransportAddress()->ToString();
}

CQvtSmartPtr<TransportAddress> Udp(const CQvtSmartPtr<TransportAddress>& address) {
    return NewOwned<TransportAddress>(address->GetAddress(), address->GetPort(), Transport(Transport::UDP));
}

}  // namespace

// One check list's pacing thread (RFC 5245 section 5.8): one check per tick, Ta times the number of
// active lists apart. The first check goes at once, and the ticks after it are fixed deadlines, so the
// work of a tick and the thread's wake-up do not add to the next interval. Yet no check leaves sooner
// than an interval after the previous one actually left, timed when the send returned: a check that
// left late (a stalled thread, a listener that held it up before it went out) would otherwise be
// followed at once by the next tick's, two checks together where the peer and any NAT between count on
// Ta (RFC 8445 section 14.2). A tick that found nothing to send has kept the pace for the interval after
// it: a check triggered then goes at once and the ticks count on from it, rather than the answer to a
// peer's check or a nomination waiting out the rest of the interval.
class ConnectivityCheckClient::PaceMaker : public std::enable_shared_from_this<PaceMaker> {
  public:
    PaceMaker(ConnectivityCheckClient* client, const CQvtSmartPtr<CheckList>& list)
        : m_client(client), m_list(list) {}

    // The thread keeps its pace maker alive: one that ended through an exception has left the client's
    // list and is owned by nothing else.
    void Start() {
        m_thread = std::thread([self = shared_from_this()] { self->Run(); });
    }

    // Called by the client under its guard, for a pace maker that is still in its list: nobody will join
    // this thread now.
    void Release() { m_thread.detach(); }

    bool Serves(const CheckList* list) const { return m_list.get() == list; }

    // A triggered check was queued on this pace maker's list.
    void Nudge() {
        {
            // The flag is set under the lock that the waiting thread holds while it tests its
            // condition. Set without it, the flag could change between that test and the sleep,
            // and the wake-up would be lost.
            std::lock_guard<std::mutex> hold(m_lock);
            m_nudged = true;
        }
        m_wake.notify_all();
    }

    // Asks the thread to end and waits until it has, so it must not be called with a lock that the
    // thread may need to finish its current tick, such as the client's pace maker guard.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopped = true;
        }
        m_wake.notify_all();
        // Not joinable means that the thread was never started or has been detached, so there is
        // nothing to wait for.
        if (!m_thread.joinable()) return;
        // A stop can come from the pacing thread itself, for instance through a listener called
        // during a tick. A thread cannot join itself, so it is detached; the reference captured in
        // Start keeps this object alive until Run returns.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Waits for the tick, or for a triggered check when the last tick was idle, and in either case for
    // `earliest`, an interval after the last check left; false when stopped.
    bool WaitForTurn(Clock::time_point& tick, bool idle, Clock::time_point earliest) {
        std::unique_lock<std::mutex> hold(m_lock);
        // A nudge that came while this tick was being sent is served by the next tick.
        if (!idle) m_nudged = false;
        // After an idle tick a nudge ends this wait early, including one that came between the
        // empty queue and this call, because the flag is then still set. After a tick that had a
        // pair to check, only a stop does.
        const bool woken =
            m_wake.wait_until(hold, tick, [this, idle] { return m_stopped || (idle && m_nudged); });
        // A nudge does not shorten this second wait, so a triggered check keeps its distance from
        // the last one too. With an interval of 20 ms, suppose the check due at 20 leaves at 35:
        // `earliest` is 55, the tick at 40 is held until 55, and the tick after it is due at 75.
        // If instead an idle tick at 60 is followed by a nudge at 65 and `earliest` has passed,
        // the check goes at 65 and the next tick is due at 85.
        m_wake.wait_until(hold, earliest, [this] { return m_stopped; });
        if (m_stopped) return false;
        // The ticks count on from a check that went out of turn.
        if (woken || tick < earliest) tick = std::max(Clock::now(), earliest);
        // This turn serves the nudge: a check is queued before its nudge is given, so the pop that
        // follows finds it. Left set, the flag would cut short the wait after a later idle tick
        // for a check already sent.
        m_nudged = false;
        return true;
    }

    // The peer's check of a pair whose own check is in flight cancels that check and queues the pair
    // again; the answer to the cancelled check still counts, and when it came before the pair's turn the
    // pair has succeeded already. Checking it again gains nothing and costs a tick, and when both agents
    // pace alike the new check meets the peer's own check of the pair in flight and has the peer queue it
    // once more, so that one pair can take many ticks. A nominated pair still gets its check, which carries
    // USE-CANDIDATE, until an answer to such a check has made it its component's selected pair: the peer
    // has heard the nomination then, and the check would take a tick from another component's.
    CQvtSmartPtr<CandidatePair> PopPairStillToCheck() {
        // Pairs that need no further check are dropped from the queue within the same tick, so
        // they do not use up a sending slot. The loop ends with the first pair worth checking, or
        // with null once the queue is empty.
        for (;;) {
            CQvtSmartPtr<CandidatePair> pair = m_list->PopTriggeredCheck();
            if (pair.get() == nullptr || !pair->GetState().Equals(CandidatePairState::SUCCEEDED) ||
                (pair->IsNominated() && !IsSelected(*pair)))
                return pair;
            IceLog::Instance().V(s_logger, "Succeeded before its triggered check: " + pair->ToShortString());
        }
    }

    static bool IsSelected(const CandidatePair& pair) {
        // Compares identity, not content: another pair object with the same addresses does not
        // count as selected.
        CQvtSmartPtr<IceComponent> component = pair.GetParentComponent();
        return component.get() != nullptr && component->GetSelectedPair().get() == &pair;
    }

    // Each round works out the interval, waits for its turn and sends at most one check. The
    // thread ends when the agent is gone, when it is stopped, or when an exception escapes a tick.
    void Run() {
        Clock::time_point tick = Clock::now();
        // An interval (as it was then) after the last check left.
        Clock::time_point nextAllowed = tick;
        bool idle = false;
        for (bool first = true;; first = false) {
            CQvtSmartPtr<Agent> agent = m_client->GetAgent();
            if (agent.get() == nullptr) return;
            // The interval is worked out anew each round, since lists start and finish while this
            // one runs. With three active lists and a Ta of 20 ms, each list sends every 60 ms, so
            // together they still send about one check per Ta. The lower bound of one keeps the
            // interval from becoming zero when no list counts as active.
            const std::chrono::milliseconds interval(std::max(1, agent->GetActiveCheckListCount()) *
                                                     agent->CalculateTa());
            // Dropped before the wait, so that a sleeping pace maker does not hold a reference to
            // the agent for up to a whole interval.
            agent = CQvtSmartPtr<Agent>();
            if (!first) {
                tick += interval;
                // A tick missed by more than an interval (a stalled thread) is not made up with a burst.
                const Clock::time_point now = Clock::now();
                // With an interval of 20 ms, a tick due at 40 and the clock at 70, 60 is already
                // past, so the tick moves to 70 and the missed ones are forgotten. With the clock
                // at 55 the tick stays at 40 and is merely late, which keeps the original rhythm.
                if (tick + interval < now) tick = now;
            }
            if (!WaitForTurn(tick, idle, nextAllowed)) return;
            idle = false;
            try {
                // Triggered checks go before ordinary ones. An ordinary pair is looked for only
                // when the triggered queue has nothing left to send.
                CQvtSmartPtr<CandidatePair> pair = PopPairStillToCheck();
                if (pair.get() == nullptr) pair = m_list->GetNextOrdinaryPairToCheck();
                if (pair.get() == nullptr) {
                    // Lets a nudge cut the next wait short. nextAllowed stays as it was, because
                    // nothing left in this tick.
                    idle = true;
                    // Fired on every tick that finds nothing to send, not just the first, so
                    // listeners must expect repeats. The thread keeps running afterwards, since a
                    // triggered check may still be queued.
                    m_list->FireEndOfOrdinaryChecks();
                    continue;
                }
                // Held from the start of the check until a failure to start is recorded, so that
                // code synchronizing on the pair sees both as one step.
                Object::Synchronized hold(*pair);
                CQvtSmartPtr<TransactionID> transaction = m_client->StartCheckForPair(pair);
                // Taken after the send has returned, and also when the send failed. Time spent
                // inside StartCheckForPair therefore does not eat into the gap before the next
                // check.
                nextAllowed = Clock::now() + interval;
                // A null transaction means that no check is under way, so no response or time-out
                // will come to decide the pair. It has to be failed here, or its list could never
                // finish.
                if (transaction.get() == nullptr) {
                    IceLog::Instance().I(s_logger, "Pair failed: " + pair->ToShortString());
                    pair->SetStateFailed();
                }
            } catch (const std::exception& e) {
                IceLog::Instance().W(s_logger, "Pace maker ended", e);
                // This must stay the last use of m_client on this thread: once the pace maker has
                // left the client's list, Stop no longer waits for it.
                m_client->PaceMakerEnded(this);
                return;
            }
        }
    }

    // Not owned. The client's destructor calls Stop, which joins the threads still in its list,
    // before the client's members go away.
    ConnectivityCheckClient* m_client;
    CQvtSmartPtr<CheckList> m_list;
    std::thread m_thread;
    // Guards m_stopped and m_nudged, and pairs with m_wake. It is not held while a check is picked
    // or sent, so Nudge and Stop can set their flags during a long tick.
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopped = false;
    bool m_nudged = false;
};

ConnectivityCheckClient::ConnectivityCheckClient(const CQvtSmartPtr<Agent>& agent)
    : m_agent(agent), m_stunStack(agent->GetStunStack()) {}

ConnectivityCheckClient::~ConnectivityCheckClient() {
    Stop();
}

CQvtSmartPtr<Agent> ConnectivityCheckClient::GetAgent() const {
    return CQvtSmartPtr<Agent>(m_agent);
}

// Starts just the first pending stream's list. The lists of other streams are started later, when
// a success or the end of a list unfreezes them. With no pending stream it throws; with no agent
// it does nothing.
void ConnectivityCheckClient::StartChecks() {
    CQvtSmartPtr<Agent> agent = GetAgent();
    if (agent.get() == nullptr) return;
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    agent->GetStreamsWithPendingConnectivityEstablishment(streams);
    if (streams.empty()) throw std::runtime_error("Streams is empty");
    CQvtSmartPtr<CheckList> list = CheckListOf(streams.front());
    IceLog::Instance().I(s_logger, "Start connectivity checks!");
    if (list.get() != nullptr) StartChecks(list);
}

void ConnectivityCheckClient::StartChecks(const CQvtSmartPtr<CheckList>& checkList) {
    if (checkList.get() == nullptr) return;
    // Held until Start has returned. A thread that fails at once blocks in PaceMakerEnded until
    // then, so it finds itself in the list and its std::thread member is already assigned when it
    // is detached.
    std::lock_guard<std::mutex> hold(m_paceMakerGuard);
    auto paceMaker = std::make_shared<PaceMaker>(this, checkList);
    m_paceMakers.push_back(paceMaker);
    paceMaker->Start();
}

// Call this after the pair has been queued, so that the woken thread finds it. Without a pace
// maker for the list nothing is woken, and the pair stays in the queue. The lock order is the
// guard first, then the pace maker's own lock inside Nudge.
void ConnectivityCheckClient::TriggeredCheckQueued(const CQvtSmartPtr<CheckList>& checkList) {
    std::lock_guard<std::mutex> hold(m_paceMakerGuard);
    for (const auto& paceMaker : m_paceMakers)
        if (paceMaker->Serves(checkList.get())) paceMaker->Nudge();
}

void ConnectivityCheckClient::PaceMakerEnded(PaceMaker* ended) {
    // Declared before the guard so that it is destroyed after it: the reference taken out of the
    // list is released only once the guard is free.
    std::shared_ptr<PaceMaker> kept;
    std::lock_guard<std::mutex> hold(m_paceMakerGuard);
    // Not found: Stop has taken the list and joins this thread itself.
    auto found = std::find_if(
        m_paceMakers.begin(), m_paceMakers.end(),
        [ended](const std::shared_ptr<PaceMaker>& paceMaker) { return paceMaker.get() == ended; });
    if (found == m_paceMakers.end()) return;
    kept = *found;
    m_paceMakers.erase(found);
    // Nobody will join this thread any more, and destroying a std::thread that is still joinable
    // ends the process.
    kept->Release();
}

void ConnectivityCheckClient::Stop() {
    std::vector<std::shared_ptr<PaceMaker>> paceMakers;
    {
        std::lock_guard<std::mutex> hold(m_paceMakerGuard);
        // The list is emptied under the guard, but the threads are joined outside it. A pace maker
        // that is just ending needs the guard in PaceMakerEnded, so joining it while holding the
        // guard would deadlock. It then finds the list empty and leaves the join to this method.
        paceMakers.swap(m_paceMakers);
    }
    for (const auto& paceMaker : paceMakers) paceMaker->Stop();
}

// Builds the request without sending it. The order matters at the end: MESSAGE-INTEGRITY covers
// the attributes before it, so anything a check must protect has to be added earlier.
CQvtSmartPtr<Request> ConnectivityCheckClient::CreateCheck(const Agent& agent, const LocalCandidate& local,
                                                           const std::string& streamName, bool nominate) {
    CQvtSmartPtr<Request> request = MessageFactory::CreateBindingRequest();
    // The priority sent is the one this candidate would have as a peer-reflexive one, not its own.
    // A peer that first learns our address from this check gives it that priority, and
    // ProcessSuccessResponse reads it back from the request for a candidate we learn about
    // ourselves.
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(
        local.ComputePriorityForType(CandidateType::PEER_REFLEXIVE_CANDIDATE)));
    // The full 64-bit tie-breaker: standard peers draw all 64 bits and compare them unsigned.
    CQvtSmartPtr<IceControlAttribute> role;
    if (agent.IsControlling())
        role = NewOwned<IceControllingAttribute>();
    else
        role = NewOwned<IceControlledAttribute>();
    role->SetTieBreaker(static_cast<int64_t>(agent.GetTieBreaker()));
    request->AddAttribute(role);
    if (nominate) request->AddAttribute(AttributeFactory::CreateUseCandidateAttribute());
    const std::string userName = agent.GenerateLocalUserName(streamName);
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
    CQvtSmartPtr<MessageIntegrityAttribute> integrity =
        AttributeFactory::CreateMessageIntegrityAttribute(userName);
    // The user name alone does not settle which password applies: GetRemoteKey needs the stream's
    // name as well, because the remote password belongs to a stream.
    integrity->SetMedia(streamName);
    request->AddAttribute(integrity);
    return request;
}

// Verifies over the bytes as they were received, since encoding the parsed response again need not
// reproduce them. A missing response, raw message or MESSAGE-INTEGRITY counts as not signed.
bool ConnectivityCheckClient::SignedWith(const CQvtSmartPtr<StunResponseEvent>& event,
                                         const std::string& password) {
    CQvtSmartPtr<Response> response = event->GetResponse();
    CQvtSmartPtr<RawMessage> raw = event->GetRawMessage();
    if (response.get() == nullptr || raw.get() == nullptr) return false;
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(response->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    return integrity != nullptr &&
           MessageIntegrityAttribute::Verify(raw->GetBytes(), 0, *integrity, Bytes(password));
}

// Returns the transaction of the check now in flight, or null when it could not be started. It
// does not fail the pair itself in that case: the caller does, as the pace maker's loop shows.
CQvtSmartPtr<TransactionID> ConnectivityCheckClient::StartCheckForPair(
    const CQvtSmartPtr<CandidatePair>& pair) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    CQvtSmartPtr<LocalCandidate> local = pair->GetLocalCandidate();
    CQvtSmartPtr<RemoteCandidate> remote = pair->GetRemoteCandidate();
    CQvtSmartPtr<IceMediaStream> stream = StreamOf(*pair);
    if (agent.get() == nullptr || local.get() == nullptr || remote.get() == nullptr ||
        stream.get() == nullptr)
        return CQvtSmartPtr<TransactionID>();
    CQvtSmartPtr<Request> request;
    try {
        CQvtSmartPtr<CheckList> list = CheckListOf(stream);
        // ClaimNominatingCheck changes state, as it takes the pair off the triggered queue and
        // marks its nominating check as used. It therefore comes last in the condition and runs
        // only for a controlling agent that is about to send.
        const bool nominate =
            agent->IsControlling() && list.get() != nullptr && list->ClaimNominatingCheck(pair);
        if (nominate)
            IceLog::Instance().D(s_logger, "Add USE-CANDIDATE in check for: " + pair->ToShortString());
        request = CreateCheck(*agent, *local, stream->GetName(), nominate);

        CQvtSmartPtr<TransactionID> transaction = TransactionID::CreateNewTransactionID();
        // The pair is attached and set In-Progress before the send, because the answer can arrive
        // on another thread before SendRequest returns. ProcessResponse ignores a transaction
        // without a pair, and setting the state after the send could overwrite a result that had
        // already come in.
        transaction->SetApplicationData(pair);
        pair->SetStateInProgress(transaction);
        CQvtSmartPtr<LocalCandidate> base = local->GetBase();
        // The request leaves from the base's address: a reflexive candidate's own address exists
        // on a NAT, not on a local socket. CheckSymmetricAddresses later expects the answer at
        // this same address.
        CQvtSmartPtr<TransportAddress> source =
            base.get() != nullptr ? base->GetTransportAddress() : local->GetTransportAddress();
        CQvtSmartPtr<ResponseCollector> collector(ThisPtr<ConnectivityCheckClient>(false));
        m_stunStack->SendRequest(request, remote->GetTransportAddress(), source, collector, transaction);
        IceLog::Instance().V(s_logger,
                             "checking pair " + pair->ToString() + " with tran=" + transaction->ToString());
        return transaction;
    } catch (const std::exception& e) {
        IceLog::Instance().I(s_logger,
                             "Failed to send " +
                                 (request.get() != nullptr ? request->ToString() : std::string("a check")) +
                                 " through " + StunSocketText(*local),
                             e);
        return CQvtSmartPtr<TransactionID>();
    }
}

// The answer must come from where the check was sent and arrive where it left. If a check went
// from port 5000 to port 6000, an answer from port 6001 fails the pair. The local side is compared
// with the base, as that is what StartCheckForPair sends from. A missing address or candidate
// counts as not symmetric.
bool ConnectivityCheckClient::CheckSymmetricAddresses(const CQvtSmartPtr<StunResponseEvent>& event,
                                                      const CandidatePair& pair) const {
    CQvtSmartPtr<LocalCandidate> local = pair.GetLocalCandidate();
    CQvtSmartPtr<LocalCandidate> base =
        local.get() != nullptr ? local->GetBase() : CQvtSmartPtr<LocalCandidate>();
    CQvtSmartPtr<RemoteCandidate> remote = pair.GetRemoteCandidate();
    CQvtSmartPtr<TransportAddress> localAddress = event->GetLocalAddress();
    CQvtSmartPtr<TransportAddress> remoteAddress = event->GetRemoteAddress();
    if (base.get() == nullptr || remote.get() == nullptr || localAddress.get() == nullptr ||
        remoteAddress.get() == nullptr)
        return false;
    return base->GetTransportAddress()->Equals(*localAddress) &&
           remote->GetTransportAddress()->Equals(*remoteAddress);
}

bool ConnectivityCheckClient::Authenticated(const CQvtSmartPtr<StunResponseEvent>& event,
                                            const CandidatePair& pair) const {
    CQvtSmartPtr<IceMediaStream> stream = StreamOf(pair);
    // The peer signs its responses with its own password, which is our remote one (RFC 5245 7.1.3).
    return stream.get() != nullptr && SignedWith(event, stream->GetRemotePassword());
}

void ConnectivityCheckClient::Resend(const CQvtSmartPtr<StunResponseEvent>& event,
                                     const CQvtSmartPtr<CandidatePair>& pair) {
    // The stack ended the transaction on this response; the check goes on under the same id, as if the
    // forged or corrupted answer had never come. A peer that never signs is given up after a few rounds.
    CQvtSmartPtr<TransactionID> id = event->GetTransactionID();
    int rounds = 0;
    {
        // The lock covers just the counter and is released before anything is sent or the pair is
        // failed. A first unauthenticated answer creates the entry at zero, and the increment
        // makes it one.
        std::lock_guard<std::mutex> hold(m_resendLock);
        rounds = ++m_resends[id->GetBytes()];
    }
    // With a limit of 3, the first three unauthenticated answers to a transaction each cause a
    // resend, and the fourth fails the pair.
    if (rounds > kMaxResends) {
        IceLog::Instance().I(s_logger,
                             "No authenticated response for pair: " + pair->ToShortString() + ", failing.");
        pair->SetStateFailed();
        UpdateCheckListAndTimerStates(pair);
        return;
    }
    CQvtSmartPtr<LocalCandidate> local = pair->GetLocalCandidate();
    CQvtSmartPtr<LocalCandidate> base = local->GetBase();
    try {
        CQvtSmartPtr<ResponseCollector> collector(ThisPtr<ConnectivityCheckClient>(false));
        m_stunStack->SendRequest(event->GetRequest(), pair->GetRemoteCandidate()->GetTransportAddress(),
                                 (base.get() != nullptr ? base : local)->GetTransportAddress(), collector,
                                 id);
    } catch (const std::exception& e) {
        IceLog::Instance().I(s_logger, "Pair failed: " + pair->ToShortString(), e);
        pair->SetStateFailed();
        UpdateCheckListAndTimerStates(pair);
    }
}

// The tests run in a fixed order: signature, then addresses, then message type. An answer that
// fails the first test is not allowed to decide the pair, so it leads to a resend. Once the
// signature holds, a failed address test or an error without a code is final for the pair.
void ConnectivityCheckClient::ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) {
    CQvtSmartPtr<TransactionID> id = event->GetTransactionID();
    CQvtSmartPtr<CandidatePair> pair =
        id.get() != nullptr ? id->GetApplicationData() : CQvtSmartPtr<CandidatePair>();
    if (pair.get() == nullptr) return;
    try {
        if (!Authenticated(event, *pair)) {
            IceLog::Instance().D(s_logger,
                                 "Ignored an unauthenticated response for pair: " + pair->ToShortString());
            Resend(event, pair);
            return;
        }
        {
            // A signed answer settles this transaction, so its count of bad answers is dropped and
            // the map does not keep an entry for it.
            std::lock_guard<std::mutex> hold(m_resendLock);
            m_resends.erase(id->GetBytes());
        }
        if (!CheckSymmetricAddresses(event, *pair)) {
            IceLog::Instance().D(s_logger, "Received a non-symmetric response for pair: " +
                                               pair->ToShortString() + ". Failing");
            pair->SetStateFailed();
        } else {
            CQvtSmartPtr<Response> response = event->GetResponse();
            if (response->GetMessageType() == Message::BINDING_ERROR_RESPONSE) {
                if (response->ContainsAttribute(Attribute::ERROR_CODE)) {
                    ProcessErrorResponse(event, pair);
                } else {
                    // Left In-Progress the pair would never end and its list never decide.
                    IceLog::Instance().D(s_logger, "Received a malformed error response.");
                    pair->SetStateFailed();
                }
            } else if (response->GetMessageType() == Message::BINDING_SUCCESS_RESPONSE) {
                ProcessSuccessResponse(event, pair);
            }
        }
        // Runs after the pair's state has been set, because it decides from those states whether
        // the list is done. The unauthenticated path returns earlier, since there the check is
        // still going on.
        UpdateCheckListAndTimerStates(pair);
    } catch (const std::exception& e) {
        IceLog::Instance().W(s_logger, "Failed to process a response", e);
    }
}

// A time-out is final for the transaction: its resend count is dropped, the pair fails, and the
// list is looked at again, as this may have been the last open pair.
void ConnectivityCheckClient::ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) {
    CQvtSmartPtr<TransactionID> id = event->GetTransactionID();
    CQvtSmartPtr<CandidatePair> pair =
        id.get() != nullptr ? id->GetApplicationData() : CQvtSmartPtr<CandidatePair>();
    if (pair.get() == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(m_resendLock);
        m_resends.erase(id->GetBytes());
    }
    try {
        IceLog::Instance().I(s_logger, "timeout for pair: " + pair->ToShortString() + ", failing.");
        pair->SetStateFailed();
        UpdateCheckListAndTimerStates(pair);
    } catch (const std::exception& e) {
        IceLog::Instance().W(s_logger, "Failed to process a time-out", e);
    }
}

void ConnectivityCheckClient::ProcessErrorResponse(const CQvtSmartPtr<StunResponseEvent>& event,
                                                   const CQvtSmartPtr<CandidatePair>& pair) {
    auto* error =
        dynamic_cast<ErrorCodeAttribute*>(event->GetResponse()->GetAttribute(Attribute::ERROR_CODE).get());
    const int code = error != nullptr ? error->GetErrorCode() : 0;
    IceLog::Instance().V(s_logger, "Received error code " + std::to_string(code));
    CQvtSmartPtr<Agent> agent = GetAgent();
    // 487 is STUN's role conflict: both agents claimed the same role. The pair itself is not at
    // fault, so it is checked again under the other role instead of being failed.
    if (code == 487 && agent.get() != nullptr) {
        CQvtSmartPtr<Request> request = event->GetRequest();
        // The new role is derived from what the refused request claimed, not from the agent's
        // present role. If two checks sent as controlling both come back with 487, both lead to
        // controlled; toggling the present role would undo the switch on the second.
        const bool controlling =
            !(request.get() != nullptr && request->ContainsAttribute(Attribute::ICE_CONTROLLING));
        IceLog::Instance().V(s_logger,
                             std::string("Swithing to isControlling=") + (controlling ? "true" : "false"));
        agent->SetControlling(controlling);
        CQvtSmartPtr<CheckList> list = CheckListOf(StreamOf(*pair));
        if (list.get() != nullptr) {
            // Queued first and announced second, so that the nudged pace maker finds the pair.
            // Queueing also sets it Waiting, which keeps the list from counting as done in the
            // meantime.
            list->ScheduleTriggeredCheck(pair);
            TriggeredCheckQueued(list);
        }
        return;
    }
    IceLog::Instance().D(s_logger, "Received an unrecoverable error response for pair " +
                                       pair->ToShortString() + " will mark the pair as FAILED.");
    pair->SetStateFailed();
}

// Turns one successful answer into its consequences, in order: find or learn the local candidate
// the peer saw, find or build the valid pair, record the success, unfreeze pairs here and in other
// streams, and lastly confirm a nomination.
void ConnectivityCheckClient::ProcessSuccessResponse(const CQvtSmartPtr<StunResponseEvent>& event,
                                                     const CQvtSmartPtr<CandidatePair>& pair) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    if (agent.get() == nullptr) return;
    // Read once at the start, so that a role switch on another thread during this method does not
    // change how the nomination below is judged.
    const bool controlling = agent->IsControlling();
    CQvtSmartPtr<Response> response = event->GetResponse();
    auto* xorMapped =
        dynamic_cast<XorMappedAddressAttribute*>(response->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get());
    if (xorMapped == nullptr) {
        IceLog::Instance().D(s_logger, "Received a success response with no XOR_MAPPED_ADDRESS attribute.");
        IceLog::Instance().I(s_logger, "Pair failed: " + pair->ToShortString());
        pair->SetStateFailed();
        return;
    }
    CQvtSmartPtr<TransportAddress> mapped = Udp(xorMapped->GetAddress(response->GetTransactionID()));
    CQvtSmartPtr<LocalCandidate> validLocal = agent->FindLocalCandidate(mapped);
    CQvtSmartPtr<RemoteCandidate> remote = pair->GetRemoteCandidate();
    CQvtSmartPtr<IceComponent> component = pair->GetParentComponent();
    // The peer saw an address that matches none of our candidates, as happens behind a NAT that
    // maps each destination differently. It becomes a new peer-reflexive candidate whose base is
    // the checked pair's local candidate, with the priority our request announced, or 0 if the
    // request had none.
    if (validLocal.get() == nullptr) {
        CQvtSmartPtr<Request> request = event->GetRequest();
        auto* priority = dynamic_cast<PriorityAttribute*>(request->GetAttribute(Attribute::PRIORITY).get());
        CQvtSmartPtr<PeerReflexiveCandidate> learnt = NewOwned<PeerReflexiveCandidate>(
            mapped, component, pair->GetLocalCandidate(), priority != nullptr ? priority->GetPriority() : 0);
        learnt->SetBase(pair->GetLocalCandidate());
        component->AddLocalCandidate(learnt);
        IceLog::Instance().I(s_logger, "Receive a peer-reflexive candidate: " + mapped->ToString());
        validLocal = learnt;
    }
    // The valid pair need not be the one that was checked. If the check left from port 5000 and
    // the peer saw port 41000, the valid pair joins the candidate at 41000 to the same remote one.
    // When the agent knows no such pair, a new one is made and given its priority.
    CQvtSmartPtr<CandidatePair> valid =
        agent->FindCandidatePair(validLocal->GetTransportAddress(), remote->GetTransportAddress());
    if (valid.get() == nullptr) {
        valid = NewOwned<CandidatePair>(validLocal, remote);
        valid->ComputePriority();
    }
    {
        // The success and the entry into the valid list are one step under this lock.
        // UpdateCheckListAndTimerStates takes the same lock, so it cannot see the last pair
        // succeeded while its valid pair is still missing, which would mark the list Failed.
        std::lock_guard<std::mutex> validation(m_validationLock);
        IceLog::Instance().I(s_logger, "Pair succeeded: " + pair->ToShortString());
        pair->SetStateSucceeded();
        if (!valid->IsValid()) {
            IceLog::Instance().I(s_logger, "Pair validated: " + valid->ToShortString());
            agent->ValidatePair(valid);
        }
    }

    CQvtSmartPtr<IceMediaStream> stream = StreamOf(*pair);
    CQvtSmartPtr<CheckList> list = CheckListOf(stream);
    if (list.get() != nullptr) {
        // Pairs with the same foundation are likely to behave alike, so one success releases the
        // frozen ones of this list. The list lock is held because the loop walks the pairs.
        const std::string foundation = pair->GetFoundation();
        Object::Synchronized hold(*list);
        for (const auto& other : *list)
            if (other.get() != nullptr && other->IsFrozen() && other->GetFoundation() == foundation)
                other->SetStateWaiting();
    }
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    agent->GetStreams(streams);
    for (const auto& other : streams) {
        if (other.get() == stream.get() || other.get() == nullptr) continue;
        CQvtSmartPtr<CheckList> otherList = other->GetCheckList();
        if (otherList.get() == nullptr) continue;
        // Remembered before the loop, which may unfreeze the list. A list that was already running
        // is not started again; a second start would give it a second pace maker.
        const bool wasFrozen = otherList->IsFrozen();
        {
            Object::Synchronized hold(*otherList);
            for (const auto& candidate : *otherList)
                if (candidate.get() != nullptr && candidate->IsFrozen() &&
                    stream->ValidListContainsFoundation(candidate->GetFoundation()))
                    candidate->SetStateWaiting();
        }
        // Still frozen means that no pair here shares a foundation with this stream's valid pairs.
        // The list then gets the ordinary initial states, since without a Waiting pair its new
        // pace maker would have nothing to start from.
        if (otherList->IsFrozen()) otherList->ComputeInitialCheckListPairStates();
        if (wasFrozen) {
            IceLog::Instance().I(
                s_logger, "Start checks for checkList of stream " + other->GetName() + " that was frozen");
            StartChecks(otherList);
        }
    }

    CQvtSmartPtr<Request> request = event->GetRequest();
    // Judged by the request that was answered, not by the pair's nominated flag. A pair can be
    // nominated while a plain check is in flight, and the answer to that check does not show that
    // the peer heard the nomination.
    const bool sentUseCandidate =
        request.get() != nullptr && request->ContainsAttribute(Attribute::USE_CANDIDATE);
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    IceLog::Instance().V(s_logger, "Pair contain USE_CANDIDATE: " + flag(sentUseCandidate));
    IceLog::Instance().V(s_logger, "Pair nominated state: " + flag(pair->IsNominated()));
    IceLog::Instance().V(s_logger, "IsControling: " + flag(controlling));
    IceLog::Instance().V(s_logger, "Use candidate received: " + flag(pair->UseCandidateReceived()));
    // When we are controlling, the answer to our USE-CANDIDATE confirms the valid pair. Otherwise
    // the peer may have sent USE-CANDIDATE before our own check of this pair had succeeded; its
    // nomination had to wait for this success and is confirmed now, unless the pair is nominated
    // already.
    if (controlling && sentUseCandidate) {
        IceLog::Instance().I(s_logger, "Nomination confirmed for pair: " + valid->ToShortString());
        agent->NominationConfirmed(valid);
    } else if (pair->UseCandidateReceived() && !pair->IsNominated()) {
        IceLog::Instance().I(s_logger, "Nomination confirmed for pair: " + valid->ToShortString());
        agent->NominationConfirmed(pair);
    }
}

// Decides whether the pair's list has finished and what follows from that. A list is done when
// each of its pairs has succeeded or failed, and an empty list counts as done. The agent is told
// at the end even when pairs are still open.
void ConnectivityCheckClient::UpdateCheckListAndTimerStates(const CQvtSmartPtr<CandidatePair>& pair) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    CQvtSmartPtr<IceMediaStream> stream = StreamOf(*pair);
    CQvtSmartPtr<CheckList> list = CheckListOf(stream);
    if (agent.get() == nullptr || list.get() == nullptr) return;
    bool allDone = true;
    bool allComponentsValid = true;
    {
        // Held over both the scan of the pairs and the look at the valid list, so the two agree
        // with each other. The lock order is the validation lock first, then the list lock.
        std::lock_guard<std::mutex> validation(m_validationLock);
        {
            Object::Synchronized hold(*list);
            for (const auto& candidate : *list) {
                if (candidate.get() == nullptr) continue;
                const CandidatePairState state = candidate->GetState();
                if (!state.Equals(CandidatePairState::SUCCEEDED) &&
                    !state.Equals(CandidatePairState::FAILED)) {
                    IceLog::Instance().I(s_logger, "Reset allPairsDone flag by " + candidate->ToString());
                    allDone = false;
                    break;
                }
            }
        }
        if (allDone) allComponentsValid = stream->ValidListContainsAllComponents();
    }
    if (allDone) {
        IceLog::Instance().I(s_logger, "AllPairsDone true for component " + stream->GetName());
        if (!allComponentsValid) {
            IceLog::Instance().I(s_logger, "CheckList for stream " + stream->GetName() + " FAILED");
            // Set only after both locks are released, because SetState announces the change to
            // listeners, and their code should not run under them.
            list->SetState(CheckListState::FAILED);
        }
        std::list<CQvtSmartPtr<IceMediaStream>> streams;
        agent->GetStreams(streams);
        for (const auto& other : streams) {
            CQvtSmartPtr<CheckList> otherList = CheckListOf(other);
            // Lists that are still frozen are started now. With this list finished, no further
            // success from it may come to unfreeze them.
            if (other.get() == stream.get() || otherList.get() == nullptr || !otherList->IsFrozen()) continue;
            IceLog::Instance().I(s_logger, "Start checks for " + other->GetName());
            otherList->ComputeInitialCheckListPairStates();
            StartChecks(otherList);
        }
    }
    agent->CheckListStatesUpdated();
}

ConnectivityCheckServer::ConnectivityCheckServer(const CQvtSmartPtr<Agent>& agent)
    : m_agent(agent), m_stunStack(agent->GetStunStack()) {}

ConnectivityCheckServer::~ConnectivityCheckServer() = default;

CQvtSmartPtr<Agent> ConnectivityCheckServer::GetAgent() const {
    return CQvtSmartPtr<Agent>(m_agent);
}

// Two flags, because the two registrations last differently: Stop removes the request listener but
// leaves the credentials authority in place until Free. A Start after a Stop thus adds the
// listener again without registering the authority twice.
void ConnectivityCheckServer::Start() {
    bool registerAuthority = false;
    bool listen = false;
    {
        // The flags are read and set in one step, so of two simultaneous calls just one does each
        // registration. The stack is called after the lock is released.
        std::lock_guard<std::mutex> hold(m_startLock);
        registerAuthority = !m_registered;
        listen = !m_started;
        m_registered = true;
        m_started = true;
    }
    if (registerAuthority)
        m_stunStack->GetCredentialsManager()->RegisterAuthority(
            CQvtSmartPtr<CredentialsAuthority>(ThisPtr<ConnectivityCheckServer>(false)));
    if (listen)
        m_stunStack->AddRequestListener(
            CQvtSmartPtr<RequestListener>(ThisPtr<ConnectivityCheckServer>(false)));
}

void ConnectivityCheckServer::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_startLock);
        m_started = false;
    }
    m_stunStack->RemoveRequestListener(
        CQvtSmartPtr<RequestListener>(ThisPtr<ConnectivityCheckServer>(false)));
}

void ConnectivityCheckServer::Free() {
    Stop();
    // Stays false for a server that was never started, and then there is no authority to
    // unregister.
    bool registered = false;
    {
        // Stays marked registered, so that a late Start cannot register a freed server again.
        std::lock_guard<std::mutex> hold(m_startLock);
        registered = m_registered;
        m_registered = true;
    }
    if (registered)
        m_stunStack->GetCredentialsManager()->UnregisterAuthority(
            CQvtSmartPtr<CredentialsAuthority>(ThisPtr<ConnectivityCheckServer>(false)));
}

bool ConnectivityCheckServer::Equals(const CQvtSmartPtr<RequestListener>& listener) {
    return listener.get() == static_cast<RequestListener*>(this);
}

bool ConnectivityCheckServer::CheckLocalUserName(const std::string& userName) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    return agent.get() != nullptr && Fragment(userName) == agent->GetLocalUfrag();
}

// An empty key means that the name is not ours. SendSignedError relies on this to decide whether
// it can sign.
std::vector<unsigned char> ConnectivityCheckServer::GetLocalKey(const std::string& userName) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    if (agent.get() == nullptr || !CheckLocalUserName(userName)) return std::vector<unsigned char>();
    return Bytes(agent->GetLocalPassword());
}

// Accepts two forms of name. Without a colon it must be the peer's fragment; with one it must
// equal the full name that CreateCheck puts in a request for this stream. Anything else, or an
// unknown stream, gives an empty key.
std::vector<unsigned char> ConnectivityCheckServer::GetRemoteKey(const std::string& userName,
                                                                 const std::string& media) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    CQvtSmartPtr<IceMediaStream> stream =
        agent.get() != nullptr ? agent->GetStream(media) : CQvtSmartPtr<IceMediaStream>();
    if (stream.get() == nullptr) return std::vector<unsigned char>();
    const bool matches = userName.find(':') == std::string::npos
                             ? userName == stream->GetRemoteUfrag()
                             : userName == agent->GenerateLocalUserName(media);
    return matches ? Bytes(stream->GetRemotePassword()) : std::vector<unsigned char>();
}

// The name is echoed because it selects the signing key. A name that is empty or not ours has no
// key, and the error then goes out unsigned.
void ConnectivityCheckServer::SendSignedError(const CQvtSmartPtr<StunMessageEvent>& event, uint16_t code,
                                              const std::string& userName) {
    CQvtSmartPtr<Response> response = MessageFactory::CreateBindingErrorResponse(code);
    // Standard peers drop unsigned answers to their signed checks.
    if (!userName.empty() && !GetLocalKey(userName).empty()) {
        response->AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
        response->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(userName));
    }
    m_stunStack->SendResponse(event->GetMessage()->GetTransactionID(), response, event->GetLocalAddress(),
                              event->GetRemoteAddress());
}

// True means that processing can go on, either because there was no conflict or because we changed
// our role. False means that the peer was told to change its role with a 487, and the request
// needs no further answer.
bool ConnectivityCheckServer::RepairRoleConflict(const CQvtSmartPtr<StunMessageEvent>& event) {
    CQvtSmartPtr<Agent> agent = GetAgent();
    CQvtSmartPtr<Message> message = event->GetMessage();
    const bool controlling = agent->IsControlling();
    // Looks for the attribute of our own role. A conflict exists only if the peer claims the same
    // one, so its absence ends the matter.
    auto* theirs = dynamic_cast<IceControlAttribute*>(
        message->GetAttribute(controlling ? Attribute::ICE_CONTROLLING : Attribute::ICE_CONTROLLED).get());
    if (theirs == nullptr) return true;
    // RFC 5245 7.2.1.1 compares the 64-bit numbers unsigned.
    const uint64_t ours = agent->GetTieBreaker();
    const uint64_t their = static_cast<uint64_t>(theirs->GetTieBreaker());
    auto* user = dynamic_cast<UsernameAttribute*>(message->GetAttribute(Attribute::USERNAME).get());
    const std::string userName = user != nullptr ? user->GetUsername() : std::string();
    // The larger number ends up controlling. Both controlling with ours 5 and theirs 9: we become
    // controlled. Both controlled with ours 9 and theirs 5: we become controlling, so "losing"
    // here means that we are the side that switches. With equal numbers a controlling agent keeps
    // its role and sends the 487, while a controlled one switches.
    const bool weLose = controlling ? ours < their : ours >= their;
    if (weLose) {
        IceLog::Instance().V(s_logger, std::string("Swithing to ") +
                                           (controlling ? "controlled" : "controlling") +
                                           " because theirTieBreaker=" + std::to_string(their) +
                                           " and ourTieBreaker=" + std::to_string(ours));
        agent->SetControlling(!controlling);
        return true;
    }
    try {
        SendSignedError(event, 487, userName);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to send a 487:") + e.what());
    }
    return false;
}

// Filters, answers and then acts on a peer's check. A request whose user name is missing or not
// ours is dropped without an answer. Later failures, such as a missing PRIORITY or an answer that
// could not be sent, reach the caller as exceptions.
void ConnectivityCheckServer::ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& event) {
    IceLog::Instance().V(s_logger, "Received request " + event->ToString());
    CQvtSmartPtr<Message> message = event->GetMessage();
    CQvtSmartPtr<Agent> agent = GetAgent();
    if (message.get() == nullptr || agent.get() == nullptr) return;
    auto* user = dynamic_cast<UsernameAttribute*>(message->GetAttribute(Attribute::USERNAME).get());
    if (user == nullptr || !CheckLocalUserName(user->GetUsername())) return;
    const std::string userName = user->GetUsername();
    // The user fragment travels in clear: only a check signed with our password may steer the agent.
    if (!message->ContainsAttribute(Attribute::MESSAGE_INTEGRITY)) {
        m_stunStack->SendResponse(
            message->GetTransactionID(),
            MessageFactory::CreateBindingErrorResponse(401, "Missing MESSAGE-INTEGRITY."),
            event->GetLocalAddress(), event->GetRemoteAddress());
        return;
    }
    const std::string fragment = Fragment(userName);
    // Comes before the success response is built: a peer that has just been sent a 487 must not
    // also get a success for the same request.
    if (!RepairRoleConflict(event)) return;
    auto* priority = dynamic_cast<PriorityAttribute*>(message->GetAttribute(Attribute::PRIORITY).get());
    if (priority == nullptr) {
        IceLog::Instance().D(s_logger,
                             "Received a connectivity ckeck with no PRIORITY attribute. Discarting.");
        throw std::runtime_error("Missing PRIORITY attribtue!");
    }
    CQvtSmartPtr<Request> request = message->ThisPtr<Request>(false);
    CQvtSmartPtr<Response> response = MessageFactory::CreateBindingResponse(
        request, event->GetRemoteAddress(), event->GetLocalAddress(), event->GetRemoteAddress());
    response->AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
    response->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(userName));
    // Answered first, then acted on: a nomination can complete the agent, and whoever owns it may free
    // it at once; the peer must still hear that its nominating check succeeded, or it never completes.
    // A check whose answer could not be sent is acted on all the same, as one whose answer was lost.
    std::string failure;
    try {
        m_stunStack->SendResponse(message->GetTransactionID(), response, event->GetLocalAddress(),
                                  event->GetRemoteAddress());
    } catch (const std::exception& e) {
        IceLog::Instance().I(
            s_logger,
            "Failed to send " + response->ToString() + " through " + event->GetLocalAddress()->ToString(), e);
        failure = e.what();
    }
    // The fragment passed on has already been matched with our own by CheckLocalUserName. The
    // request's priority and its USE-CANDIDATE flag go along, so the agent can act on the check
    // without the message.
    agent->IncomingCheckReceived(event->GetRemoteAddress(), event->GetLocalAddress(), priority->GetPriority(),
                                 fragment, message->ContainsAttribute(Attribute::USE_CANDIDATE));
    // The send failure is reported only now, after the agent has acted on the check; thrown
    // earlier, it would have skipped that step.
    if (!failure.empty()) throw std::runtime_error("Failed to send a response:" + failure);
}
