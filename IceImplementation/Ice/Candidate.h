#pragma once

#include <cstdint>
#include <string>

#include "CandidateType.h"
#include "IceDeps.h"

class IceComponent;
class LocalCandidate;
class RemoteCandidate;
class StunStack;
class MultiplexingDatagramSocket;
class MultiplexedDatagramSocket;
class StunDatagramPacketFilter;

// A transport address at which a component can receive (RFC 5245 section 4.1.1). Candidates carry no
// lock: their fields are written while the agent gathers or builds a candidate and only read afterwards.
class Candidate : public Object {
  public:
    Candidate(const CQvtSmartPtr<TransportAddress>& address,
              const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type);
    Candidate(const Candidate& other);
    ~Candidate() override;

    std::string ToString() const override;
    // 1 for local candidates, 0 for remote ones.
    virtual int32_t GetClassType() const = 0;

    // Shares (never clones) the other candidate's pointers.
    void SetFrom(const Candidate& other);

    CandidateType GetType() const { return m_type; }
    void SetCandidateType(const CandidateType& type) { m_type = type; }
    int64_t GetPriority() const { return m_priority; }
    void SetPriority(int64_t priority) { m_priority = priority; }
    bool IsVirtual() const { return m_virtual; }
    void SetVirtual(bool isVirtual) { m_virtual = isVirtual; }
    std::string GetFoundation() const { return m_foundation; }
    void SetFoundation(const std::string& foundation) { m_foundation = foundation; }
    // The number the component gave this candidate when it was added (-1 before): host candidates
    // of the same standing are ranked by it, so the first gathered interface stays the preferred one
    // however often the component's list is sorted. Written and read under the component's lock.
    int64_t GetArrival() const { return m_arrival; }
    void SetArrival(int64_t arrival) { m_arrival = arrival; }

    CQvtSmartPtr<LocalCandidate> GetBase() const;
    void SetBase(const CQvtSmartPtr<LocalCandidate>& base);
    CQvtSmartPtr<IceComponent> GetParentComponent() const;
    CQvtSmartPtr<TransportAddress> GetTransportAddress() const;
    CQvtSmartPtr<TransportAddress> GetStunServerAddress() const;
    void SetStunServerAddress(const CQvtSmartPtr<TransportAddress>& address);
    Transport GetTransport() const;

    // The base's address for a local server- or peer-reflexive candidate (the raddr/rport of its candidate
    // line); empty otherwise.
    CQvtSmartPtr<TransportAddress> GetRelatedAddress() const;

    bool CanReach(const CQvtSmartPtr<RemoteCandidate>& remote) const;

    // RFC 5245 section 4.1.2.1.
    int32_t GetTypePreference(const CandidateType& type) const;
    int32_t GetLocalPreference() const;
    int64_t ComputePriorityForType(const CandidateType& type) const;
    // Stores the result as this candidate's priority.
    int64_t ComputePriority();
    // The component's default candidate is the one with the greatest value.
    int32_t GetDefaultPreference() const;

    // Bases are compared one level deep (same object, or same transport address): a host candidate is its
    // own base, so comparing bases with this rule again would never end.
    bool Equals(const Candidate& other) const;
    // Lower priority first.
    bool operator<(const Candidate& other) const;

    virtual bool IsDefault();

  protected:
    // Identity test against the base without making a strong pointer (safe in destructors).
    const Candidate* BaseObject() const;
    // A host candidate is its own base from its construction on, before anything owns it.
    void MarkOwnBase() {
        m_baseIsSelf = true;
        m_base = CQvtSmartPtr<LocalCandidate>();
    }

  private:
    CQvtSmartPtr<TransportAddress> m_transportAddress;
    CandidateType m_type;
    std::string m_foundation;
    // A host candidate is its own base; that is kept as a flag, not as a strong pointer to itself, so the
    // candidate can be reclaimed once its owners let it go.
    CQvtSmartPtr<LocalCandidate> m_base;
    bool m_baseIsSelf = false;
    int64_t m_priority = 0;
    bool m_virtual = false;
    int64_t m_arrival = -1;
    CQvtSmartPtr<IceComponent> m_parentComponent;
    CQvtSmartPtr<TransportAddress> m_stunServerAddress;
};

// One of this agent's own candidates, bound (directly or through its base) to one of its sockets.
class LocalCandidate : public Candidate {
  public:
    LocalCandidate(const CQvtSmartPtr<TransportAddress>& address,
                   const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type);
    ~LocalCandidate() override;

    int32_t GetClassType() const override { return 1; }
    virtual CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const = 0;

    bool IsDefault() override;

    CQvtSmartPtr<StunDatagramPacketFilter> CreateStunDatagramPacketFilter(
        const CQvtSmartPtr<TransportAddress>& stunServer) const;
    // The child of this candidate's socket that receives the STUN datagrams the filter for stunServer
    // accepts; throws std::runtime_error when the candidate has no socket.
    CQvtSmartPtr<MultiplexedDatagramSocket> GetStunSocket(
        const CQvtSmartPtr<TransportAddress>& stunServer) const;
    CQvtSmartPtr<StunStack> GetStunStack() const;

    // Releases the socket this candidate owns: takes it out of the STUN stack and closes it. A candidate
    // that shares its base's socket owns none and does nothing.
    void Free();
};

class HostCandidate : public LocalCandidate {
  public:
    HostCandidate(const CQvtSmartPtr<MultiplexingDatagramSocket>& socket,
                  const CQvtSmartPtr<IceComponent>& parentComponent);
    ~HostCandidate() override;

    CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const override;
    CQvtSmartPtr<StunDatagramPacketFilter> CreateStunDatagramPacketFilter(
        const CQvtSmartPtr<TransportAddress>& stunServer) const;

  private:
    CQvtSmartPtr<MultiplexingDatagramSocket> m_socket;
};

class ServerReflexiveCandidate : public LocalCandidate {
  public:
    ServerReflexiveCandidate(const CQvtSmartPtr<TransportAddress>& address,
                             const CQvtSmartPtr<HostCandidate>& base,
                             const CQvtSmartPtr<TransportAddress>& stunServer);
    ~ServerReflexiveCandidate() override;

    CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const override;
};

class PeerReflexiveCandidate : public LocalCandidate {
  public:
    PeerReflexiveCandidate(const CQvtSmartPtr<TransportAddress>& address,
                           const CQvtSmartPtr<IceComponent>& parentComponent,
                           const CQvtSmartPtr<LocalCandidate>& base, int64_t priority);
    ~PeerReflexiveCandidate() override;

    CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const override;
};

// A candidate the peer announced, or one an incoming check revealed.
class RemoteCandidate : public Candidate {
  public:
    RemoteCandidate(const CQvtSmartPtr<TransportAddress>& address,
                    const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type,
                    const std::string& foundation, int64_t priority);
    ~RemoteCandidate() override;

    int32_t GetClassType() const override { return 0; }
    bool IsDefault() override;

    // The raddr/rport the peer gave on its candidate line; the candidate text never prints it.
    void SetRelatedAddress(const CQvtSmartPtr<TransportAddress>& address);
    CQvtSmartPtr<TransportAddress> GetRelatedAddress() const;

  private:
    CQvtSmartPtr<TransportAddress> m_relatedAddress;
};
