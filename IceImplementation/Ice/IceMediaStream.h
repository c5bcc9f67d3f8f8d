#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "CheckList.h"
#include "IceDeps.h"

class Agent;
class CandidatePair;
class IceComponent;
class LocalCandidate;
class PropertyChangeListener;
class RemoteCandidate;

// One named media stream of an agent: its components by id, its check list, its valid list and the
// peer's credentials for it. Pair events are announced through the stream to its pair listeners.
class IceMediaStream : public Object {
  public:
    static const char* const s_logger;
    static const char* const PROPERTY_PAIR_VALIDATED;
    static const char* const PROPERTY_PAIR_STATE_CHANGED;
    static const char* const PROPERTY_PAIR_NOMINATED;

    // Made only by Agent::CreateMediaStream; the stream becomes owned here, as its check list needs it.
    IceMediaStream(const CQvtSmartPtr<Agent>& agent, const std::string& name);
    ~IceMediaStream() override;

    std::string ToString() const override;

    std::string GetName() const { return m_name; }
    CQvtSmartPtr<Agent> GetParentAgent() const;
    CQvtSmartPtr<CheckList> GetCheckList() const;

    void SetRemoteUfrag(const std::string& ufrag);
    std::string GetRemoteUfrag() const;
    void SetRemotePassword(const std::string& password);
    std::string GetRemotePassword() const;

    CQvtSmartPtr<IceComponent> CreateComponent(const Transport& transport);
    CQvtSmartPtr<IceComponent> GetComponent(int32_t id) const;
    void GetComponents(std::list<CQvtSmartPtr<IceComponent>>& out) const;
    std::list<int32_t> GetComponentIDs() const;
    int32_t GetComponentCount() const;
    int32_t GetStreamCount() const { return GetComponentCount(); }
    void RemoveComponent(const CQvtSmartPtr<IceComponent>& component);
    // Frees the components and breaks the references that would keep the stream, its check list and the
    // agent alive after the agent let the stream go.
    void Free();

    int32_t CountHostCandidates() const;
    CQvtSmartPtr<RemoteCandidate> FindRemoteCandidate(const CQvtSmartPtr<TransportAddress>& address) const;
    CQvtSmartPtr<LocalCandidate> FindLocalCandidate(const CQvtSmartPtr<TransportAddress>& address) const;
    CQvtSmartPtr<CandidatePair> FindCandidatePair(const CQvtSmartPtr<TransportAddress>& local,
                                                  const CQvtSmartPtr<TransportAddress>& remote) const;
    void AddToCheckList(const CQvtSmartPtr<CandidatePair>& pair);

    void SetMaxCheckListSize(int32_t size);
    void InitCheckList();
    void CreateCheckList(CandidatePairList& list);
    void CreateCheckList(const CQvtSmartPtr<IceComponent>& component, CandidatePairList& list);
    // Expects the pairs in priority order (RFC 5245 section 5.7.3, testing only server-reflexive pairs).
    void PruneCheckList(CandidatePairList& pairs);
    void OrderCheckList();

    // Announces "PairValidated" after the valid-list lock is left.
    void AddToValidList(const CQvtSmartPtr<CandidatePair>& pair);
    // The earliest validated pair of the component.
    CQvtSmartPtr<CandidatePair> GetValidPair(const CQvtSmartPtr<IceComponent>& component) const;
    CQvtSmartPtr<CandidatePair> GetFirstValidPair(const CQvtSmartPtr<IceComponent>& component) const;
    bool ValidListContainsFoundation(const std::string& foundation) const;
    bool ValidListContainsAllComponents() const;
    bool AllComponentsHaveSelected() const;
    bool AllComponentsAreNominated() const;

    void AddPairChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void RemovePairStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    // Delivered on the calling thread, after the listener list has been copied and its lock left.
    void FirePairPropertyChange(const CQvtSmartPtr<CandidatePair>& pair, const char* name, int32_t oldValue,
                                int32_t newValue);

  private:
    std::vector<CQvtSmartPtr<IceComponent>> ComponentsInOrder() const;

    const std::string m_name;
    std::map<int32_t, CQvtSmartPtr<IceComponent>> m_components;
    mutable CQvtCriticalSection m_componentsLock;
    std::vector<CQvtSmartPtr<CandidatePair>> m_validList;
    mutable CQvtCriticalSection m_validListLock;
    int32_t m_lastComponentId = 0;
    CQvtSmartPtr<CheckList> m_checkList;
    CQvtSmartPtr<Agent> m_parentAgent;
    std::vector<CQvtSmartPtr<PropertyChangeListener>> m_pairListeners;
    mutable CQvtCriticalSection m_pairListenersLock;
    std::atomic<int32_t> m_maxCheckListSize;
    // The credentials are set by the call leg before checks start and read by the check server's threads.
    mutable CQvtCriticalSection m_credentialsLock;
    std::string m_remoteUfrag;
    std::string m_remotePassword;
};
