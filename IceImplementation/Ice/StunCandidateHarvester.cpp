/*
 * Learns server-reflexive candidates by sending a STUN Binding request from each eligible host
 * candidate of a component. Harvest makes a batch, starts one StunCandidateHarvest per candidate
 * and sleeps until the batch's pending count is zero. Each harvest receives its response or
 * time-out from the stack, adds any candidate it learns to the component and reports back through
 * CompletedResolvingCandidate, which lowers the count. StunUnanswered remembers local hosts that
 * got no answer, so that later harvests can skip them for a while. Where both locks are needed,
 * the batch's is taken before the harvest's.
 */
#include "StunCandidateHarvester.h"

#include <chrono>
#include <stdexcept>

#include "Agent.h"
#include "AttributeFactory.h"
#include "Candidate.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MessageFactory.h"
#include "StackProperties.h"
#include "StunMessageEvent.h"
#include "StunStack.h"
#include "System.h"
#include "TransactionID.h"

const char* const StunCandidateHarvester::s_logger = "StunCandidateHarvester";

// One Binding exchange for one host candidate; it ends exactly once, with its first response or its
// time-out.
class StunCandidateHarvest : public AbstractResponseCollector {
  public:
    static constexpr const char* s_logger = "StunCandidateHarvest";

    StunCandidateHarvest(const CQvtSmartPtr<StunCandidateHarvester>& harvester,
                         const CQvtSmartPtr<HostCandidate>& hostCandidate,
                         std::shared_ptr<StunCandidateHarvester::Batch> batch)
        : m_harvester(harvester), m_hostCandidate(hostCandidate), m_batch(std::move(batch)) {}

    std::string ToString() const override { return "StunCandidateHarvest"; }

    // Returns true once the request is handed to the stack and throws if sending fails; the result
    // itself comes later through ProcessResponse or ProcessFailure.
    bool StartResolvingCandidate(const CQvtSmartPtr<StunStack>& stack) {
        CQvtSmartPtr<Request> request = MessageFactory::CreateBindingRequest();
        const std::string user = m_harvester->GetShortTermCredentialUsername();
        if (!user.empty()) {
            request->AddAttribute(AttributeFactory::CreateUsernameAttribute(user));
            // Added after the user name because STUN's message integrity covers the attributes
            // that precede it.
            request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(user));
        }
        CQvtSmartPtr<TransportAddress> local = m_hostCandidate->GetTransportAddress();
        CQvtSmartPtr<TransportAddress> server = m_harvester->GetStunServer();
        try {
            stack->SendRequest(request, server, local,
                               CQvtSmartPtr<ResponseCollector>(ThisPtr<StunCandidateHarvest>(false)));
        } catch (const std::exception& e) {
            IceLog::Instance().I(s_logger,
                                 "Failed to send " + request->ToString() + " through " + local->ToString() +
                                     " to " + server->ToString(),
                                 e);
            throw std::runtime_error(std::string("SendRequest error:") + e.what());
        }
        return true;
    }

    // An error response or an unreadable one still completes as answered, since it shows that the
    // server can be reached through this host. Exceptions are caught so that Complete is reached;
    // otherwise Harvest would go on waiting for this exchange.
    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) override {
        try {
            CQvtSmartPtr<Response> response = event->GetResponse();
            if (response.get() != nullptr && response->IsSuccessResponse())
                CreateServerReflexiveCandidate(response);
        } catch (const std::exception& e) {
            IceLog::Instance().I(s_logger, "Bad response from the STUN server", e);
        }
        Complete(true);
    }

    void ProcessFailure(const CQvtSmartPtr<BaseStunMessageEvent>&) override {
        IceLog::Instance().V(s_logger, "A transaction expired: localAddr=" + m_hostCandidate->ToString());
        Complete(false);
    }

    std::string LocalHost() const { return m_hostCandidate->GetTransportAddress()->GetHostAddress(); }

    // The request never left: ends the harvest, unless its failure was reported already.
    bool Abandon() {
        // Tests and sets the same flag as Complete, under the same lock, so just one of the two
        // gets to lower the batch's pending count.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_completed) return false;
        m_completed = true;
        return true;
    }

    int32_t GetCandidateCount() {
        std::lock_guard<std::mutex> hold(m_lock);
        return static_cast<int32_t>(m_candidates.size());
    }

    void GetCandidates(std::list<CQvtSmartPtr<LocalCandidate>>& out) {
        std::lock_guard<std::mutex> hold(m_lock);
        out.insert(out.end(), m_candidates.begin(), m_candidates.end());
    }

  private:
    // Prefers XOR-MAPPED-ADDRESS, as some NATs rewrite a plain address found in the payload, and
    // falls back to MAPPED-ADDRESS for servers that send just that. With neither, no candidate is
    // made.
    void CreateServerReflexiveCandidate(const CQvtSmartPtr<Response>& response) {
        CQvtSmartPtr<TransportAddress> address;
        if (auto* xorMapped = dynamic_cast<XorMappedAddressAttribute*>(
                response->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get()))
            address = xorMapped->GetAddress(response->GetTransactionID());
        else if (auto* mapped = dynamic_cast<MappedAddressAttribute*>(
                     response->GetAttribute(Attribute::MAPPED_ADDRESS).get()))
            address = mapped->GetAddress();
        if (address.get() == nullptr) return;
        address =
            NewOwned<TransportAddress>(address->GetAddress(), address->GetPort(), Transport(Transport::UDP));
        {
            // Drops a response that comes after the harvest ended or already has its candidate.
            // The lock is left again before the component is called.
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_completed || !m_candidates.empty()) return;
        }
        CQvtSmartPtr<LocalCandidate> candidate =
            NewOwned<ServerReflexiveCandidate>(address, m_hostCandidate, m_harvester->GetStunServer());
        // The component gets the candidate here, before Harvest returns; the list Harvest returns
        // names the same candidate for its caller.
        m_hostCandidate->GetParentComponent()->AddLocalCandidate(candidate);
        std::lock_guard<std::mutex> hold(m_lock);
        m_candidates.push_back(candidate);
    }

    void Complete(bool answered) {
        {
            // The lock must be left before the harvester is called: CompletedResolvingCandidate
            // calls GetCandidateCount, which takes this same non-recursive mutex and would
            // deadlock.
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_completed) return;
            m_completed = true;
        }
        m_harvester->CompletedResolvingCandidate(this, *m_batch, answered);
    }

    CQvtSmartPtr<StunCandidateHarvester> m_harvester;
    CQvtSmartPtr<HostCandidate> m_hostCandidate;
    // Shared with the Harvest call that waits for it; that call drops its harvests when it returns.
    std::shared_ptr<StunCandidateHarvester::Batch> m_batch;
    // Guards m_completed and m_candidates, which the stack's callbacks and the harvesting thread
    // both use.
    std::mutex m_lock;
    bool m_completed = false;
    std::list<CQvtSmartPtr<LocalCandidate>> m_candidates;
};

// True while less than m_keep has passed since the last recorded silence. An older entry stays in
// the map but no longer counts.
bool StunUnanswered::Recent(const std::string& localHost) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto found = m_since.find(localHost);
    return found != m_since.end() && std::chrono::steady_clock::now() - found->second < m_keep;
}

void StunUnanswered::Unanswered(const std::string& localHost) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Overwrites an earlier time, so the waiting period starts afresh with each new silence.
    m_since[localHost] = std::chrono::steady_clock::now();
}

void StunUnanswered::Answered(const std::string& localHost) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_since.erase(localHost);
}

StunCandidateHarvester::StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                                               std::shared_ptr<StunUnanswered> unanswered)
    : StunCandidateHarvester(stunServer, std::string()) {
    // Assigned in the body because a delegating constructor cannot also initialise members. The
    // pointer may be null, in which case no silence is remembered and no host is skipped for it.
    m_unanswered = std::move(unanswered);
}

StunCandidateHarvester::StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                                               const std::string& shortTermCredentialUsername)
    : m_shortTermCredentialUsername(shortTermCredentialUsername), m_stunServer(stunServer) {
    // Process-wide: from now on every client transaction gives up after about 1100 ms.
    System::SetProperty(StackProperties::MAX_CTRAN_RETRANS_TIMER, "400");
    System::SetProperty(StackProperties::MAX_CTRAN_RETRANSMISSIONS, "3");
}

StunCandidateHarvester::~StunCandidateHarvester() = default;

std::string StunCandidateHarvester::ToString() const {
    return "STUN harvester for srvr: " +
           (m_stunServer.get() != nullptr ? m_stunServer->ToString() : std::string());
}

// Hands out a copy taken under the lock, as a Harvest call on another thread may be storing the
// pointer.
CQvtSmartPtr<StunStack> StunCandidateHarvester::GetStunStack() const {
    std::lock_guard<std::mutex> hold(m_stackLock);
    return m_stunStack;
}

std::list<CQvtSmartPtr<LocalCandidate>> StunCandidateHarvester::Harvest(
    const CQvtSmartPtr<IceComponent>& component) {
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    CQvtSmartPtr<Agent> agent = stream.get() != nullptr ? stream->GetParentAgent() : CQvtSmartPtr<Agent>();
    // A component without a stream or an agent has no stack to send through, so the result is
    // empty.
    if (agent.get() == nullptr) return {};
    {
        std::lock_guard<std::mutex> hold(m_stackLock);
        m_stunStack = agent->GetStunStack();
    }
    // Of this call alone: other components are harvested at the same time.
    auto batch = std::make_shared<Batch>();
    for (const auto& candidate : component->GetLocalCandidates())
        if (candidate.InstanceOf<HostCandidate>())
            StartResolvingCandidate(candidate->ThisPtr<HostCandidate>(false), batch);
    std::list<CQvtSmartPtr<StunCandidateHarvest>> harvests;
    {
        std::unique_lock<std::mutex> hold(batch->lock);
        // Returns at once if nothing was started. Otherwise there is no time limit here: the wait
        // relies on each counted harvest ending by response, time-out or Abandon.
        batch->resolved.wait(hold, [&] { return batch->pending == 0; });
        // The harvests point back at this harvester and, through their host candidates, at the agent
        // that holds it: keeping them after their candidates are handed over would keep a freed agent
        // alive.
        harvests.swap(batch->harvests);
        if (m_unanswered) {
            for (const std::string& host : batch->answered) m_unanswered->Answered(host);
            // Silence is held against a host only if another exchange of this batch was answered.
            // If A answers and B does not, B is recorded; if both are silent, the server itself
            // may be down and neither is.
            if (!batch->answered.empty())
                for (const std::string& host : batch->unanswered) m_unanswered->Unanswered(host);
        }
    }
    std::list<CQvtSmartPtr<LocalCandidate>> found;
    // Runs after the batch lock is left, over the harvests that still hold a candidate.
    for (const auto& harvest : harvests) harvest->GetCandidates(found);
    return found;
}

void StunCandidateHarvester::StartResolvingCandidate(const CQvtSmartPtr<HostCandidate>& hostCandidate,
                                                     const std::shared_ptr<Batch>& batch) {
    // A candidate turned away here or by the check below is not counted as pending, so Harvest
    // does not wait for it.
    if (m_stunServer.get() == nullptr || !hostCandidate->GetTransportAddress()->CanReach(m_stunServer))
        return;
    const std::string localHost = hostCandidate->GetTransportAddress()->GetHostAddress();
    if (m_unanswered && m_unanswered->Recent(localHost)) {
        IceLog::Instance().I(s_logger, "Not asking the STUN server through " + localHost +
                                           ": it did not answer through it a moment ago");
        return;
    }
    CQvtSmartPtr<StunCandidateHarvest> harvest =
        NewOwned<StunCandidateHarvest>(ThisPtr<StunCandidateHarvester>(false), hostCandidate, batch);
    {
        // Listed and counted before sending, because the answer may arrive on another thread
        // before the send returns. Counted afterwards, pending would go from 0 to -1 and back to 0
        // with its harvest already reported.
        std::lock_guard<std::mutex> hold(batch->lock);
        batch->harvests.push_back(harvest);
        ++batch->pending;
    }
    bool started = false;
    // A failed send is logged and kept inside this call, so the remaining host candidates still
    // get their turn.
    try {
        started = harvest->StartResolvingCandidate(GetStunStack());
    } catch (const std::exception& e) {
        IceLog::Instance().I(s_logger,
                             "Failed to start resolving host candidate " + hostCandidate->ToString(), e);
    }
    // If Abandon returns false, the harvest has already reported and lowered the count. Lowering
    // it again would take 1 to -1, and the wait for exactly 0 could miss its end.
    if (!started && harvest->Abandon()) {
        std::lock_guard<std::mutex> hold(batch->lock);
        batch->harvests.remove(harvest);
        --batch->pending;
        batch->resolved.notify_all();
    }
}

// Called by a harvest once it has marked itself completed, with its own lock released. The host is
// filed as answered or unanswered before the count drops, so Harvest finds both lists full when it
// wakes.
void StunCandidateHarvester::CompletedResolvingCandidate(StunCandidateHarvest* harvest, Batch& batch,
                                                         bool answered) {
    std::lock_guard<std::mutex> hold(batch.lock);
    (answered ? batch.answered : batch.unanswered).push_back(harvest->LocalHost());
    // Only the harvests that found a candidate are kept for the caller.
    if (harvest->GetCandidateCount() == 0)
        batch.harvests.remove_if([harvest](const auto& kept) { return kept.get() == harvest; });
    --batch.pending;
    // The last harvest to finish wakes Harvest, which can go on once this lock is released.
    if (batch.pending == 0) batch.resolved.notify_all();
}
