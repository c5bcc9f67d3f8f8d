/*
 * Ties the components of one media stream to the pairs formed from their candidates. Local and
 * remote candidates are paired into the check list, which is then sorted and pruned; pairs handed
 * to the valid list answer whether each component has a valid or nominated pair. Changes to pairs
 * are passed on to the registered listeners. The component map, valid list, listeners and remote
 * credentials have a lock each, while the check list is guarded by its own monitor. Methods that
 * walk the components work on a copy taken under the map's lock.
 */
#include "IceMediaStream.h"

#include <algorithm>

#include "Agent.h"
#include "Candidate.h"
#include "CandidatePair.h"
#include "IceComponent.h"
#include "PropertyChangeEvent.h"

const char* const IceMediaStream::s_logger = "IceMediaStream";
const char* const IceMediaStream::PROPERTY_PAIR_VALIDATED = "PairValidated";
const char* const IceMediaStream::PROPERTY_PAIR_STATE_CHANGED = "PairStateChanged";
const char* const IceMediaStream::PROPERTY_PAIR_NOMINATED = "PairNominated";

IceMediaStream::IceMediaStream(const CQvtSmartPtr<Agent>& agent, const std::string& name)
    : m_name(name), m_parentAgent(agent), m_maxCheckListSize(Agent::DEFAULT_MAX_CHECK_LIST_SIZE) {
    // The check list is created once here. Free calls the list's own Free but keeps the pointer,
    // so the methods below read m_checkList without a lock and guard only its contents.
    m_checkList = NewOwned<CheckList>(ThisPtr<IceMediaStream>(true));
}

IceMediaStream::~IceMediaStream() {
    Free();
}

CQvtSmartPtr<Agent> IceMediaStream::GetParentAgent() const {
    return m_parentAgent;
}

CQvtSmartPtr<CheckList> IceMediaStream::GetCheckList() const {
    return m_checkList;
}

void IceMediaStream::SetRemoteUfrag(const std::string& ufrag) {
    std::lock_guard<CQvtCriticalSection> hold(m_credentialsLock);
    m_remoteUfrag = ufrag;
}

std::string IceMediaStream::GetRemoteUfrag() const {
    std::lock_guard<CQvtCriticalSection> hold(m_credentialsLock);
    return m_remoteUfrag;
}

void IceMediaStream::SetRemotePassword(const std::string& password) {
    std::lock_guard<CQvtCriticalSection> hold(m_credentialsLock);
    m_remotePassword = password;
}

std::string IceMediaStream::GetRemotePassword() const {
    std::lock_guard<CQvtCriticalSection> hold(m_credentialsLock);
    return m_remotePassword;
}

CQvtSmartPtr<IceComponent> IceMediaStream::CreateComponent(const Transport& transport) {
    std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
    // Ids count up from the last one given: with the counter at 0, two calls give 1 and 2, which
    // IceComponent names RTP and RTCP. RemoveComponent does not lower the counter, so a removed id
    // is not given out again.
    const int32_t id = ++m_lastComponentId;
    CQvtSmartPtr<IceComponent> component =
        NewOwned<IceComponent>(id, transport, ThisPtr<IceMediaStream>(true));
    m_components[id] = component;
    return component;
}

CQvtSmartPtr<IceComponent> IceMediaStream::GetComponent(int32_t id) const {
    std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
    auto found = m_components.find(id);
    return found != m_components.end() ? found->second : CQvtSmartPtr<IceComponent>();
}

// Copies the smart pointers under the lock so that callers can call into the components with the
// map unlocked. The std::map is sorted by its key, so the order is by rising id.
std::vector<CQvtSmartPtr<IceComponent>> IceMediaStream::ComponentsInOrder() const {
    std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
    std::vector<CQvtSmartPtr<IceComponent>> components;
    components.reserve(m_components.size());
    for (const auto& [id, component] : m_components) components.push_back(component);
    return components;
}

void IceMediaStream::GetComponents(std::list<CQvtSmartPtr<IceComponent>>& out) const {
    out.clear();
    for (const auto& component : ComponentsInOrder()) out.push_back(component);
}

std::list<int32_t> IceMediaStream::GetComponentIDs() const {
    std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
    std::list<int32_t> ids;
    for (const auto& [id, component] : m_components) ids.push_back(id);
    return ids;
}

int32_t IceMediaStream::GetComponentCount() const {
    std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
    return static_cast<int32_t>(m_components.size());
}

void IceMediaStream::RemoveComponent(const CQvtSmartPtr<IceComponent>& component) {
    IceComponent* object = component.get();
    if (object == nullptr) return;
    // Keeps the map's reference until the method ends, so erasing the entry neither destroys the
    // component under m_componentsLock nor leaves object dangling before the call to Free below.
    CQvtSmartPtr<IceComponent> removed;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
        auto found = m_components.find(object->GetComponentID());
        if (found != m_components.end()) {
            removed = found->second;
            m_components.erase(found);
        }
    }
    object->Free();
}

// Each container is swapped into a local one under its own lock and released after that lock is
// left, so destructors that run as a result do not meet a held lock. The destructor calls this
// too; a second run finds the containers empty.
void IceMediaStream::Free() {
    std::map<int32_t, CQvtSmartPtr<IceComponent>> components;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_componentsLock);
        components.swap(m_components);
    }
    for (const auto& [id, component] : components)
        if (component.get() != nullptr) component->Free();

    // The check list and the valid list hold pairs, the pairs hold candidates and the candidates hold
    // their components and this stream: drop them so the freed stream can be reclaimed.
    std::vector<CQvtSmartPtr<CandidatePair>> valid;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_validListLock);
        valid.swap(m_validList);
    }
    std::vector<CQvtSmartPtr<PropertyChangeListener>> listeners;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_pairListenersLock);
        listeners.swap(m_pairListeners);
    }
    if (m_checkList.get() != nullptr) m_checkList->Free();
}

int32_t IceMediaStream::CountHostCandidates() const {
    int32_t count = 0;
    for (const auto& component : ComponentsInOrder())
        if (component.get() != nullptr) count += component->CountHostCandidates();
    return count;
}

// Components are asked in order of id and the first hit wins, so an address present in components
// 1 and 2 yields the candidate of component 1. A null address finds nothing.
CQvtSmartPtr<RemoteCandidate> IceMediaStream::FindRemoteCandidate(
    const CQvtSmartPtr<TransportAddress>& address) const {
    for (const auto& component : ComponentsInOrder()) {
        if (component.get() == nullptr) continue;
        CQvtSmartPtr<RemoteCandidate> found = component->FindRemoteCandidate(address);
        if (found.get() != nullptr) return found;
    }
    return CQvtSmartPtr<RemoteCandidate>();
}

CQvtSmartPtr<LocalCandidate> IceMediaStream::FindLocalCandidate(
    const CQvtSmartPtr<TransportAddress>& address) const {
    for (const auto& component : ComponentsInOrder()) {
        if (component.get() == nullptr) continue;
        CQvtSmartPtr<LocalCandidate> found = component->FindLocalCandidate(address);
        if (found.get() != nullptr) return found;
    }
    return CQvtSmartPtr<LocalCandidate>();
}

namespace {

bool AddressEquals(const CQvtSmartPtr<TransportAddress>& a, const TransportAddress* b) {
    return a.get() != nullptr && b != nullptr && a->Equals(*b);
}

}  // namespace

// Compares the addresses the pair has now. PruneCheckList replaces a server-reflexive local
// candidate by its base, so afterwards such a pair is found by the base address. The monitor stays
// held for the whole scan, as another thread may append to the list meanwhile.
CQvtSmartPtr<CandidatePair> IceMediaStream::FindCandidatePair(
    const CQvtSmartPtr<TransportAddress>& local, const CQvtSmartPtr<TransportAddress>& remote) const {
    CheckList* list = m_checkList.get();
    if (list == nullptr) return CQvtSmartPtr<CandidatePair>();
    Object::Synchronized hold(*list);
    for (const auto& pair : *list) {
        if (pair.get() == nullptr) continue;
        CQvtSmartPtr<LocalCandidate> localCandidate = pair->GetLocalCandidate();
        CQvtSmartPtr<RemoteCandidate> remoteCandidate = pair->GetRemoteCandidate();
        if (localCandidate.get() == nullptr || remoteCandidate.get() == nullptr) continue;
        if (AddressEquals(localCandidate->GetTransportAddress(), local.get()) &&
            AddressEquals(remoteCandidate->GetTransportAddress(), remote.get()))
            return pair;
    }
    return CQvtSmartPtr<CandidatePair>();
}

// Appends at the end whatever the pair's priority; OrderCheckList puts the list back in order.
void IceMediaStream::AddToCheckList(const CQvtSmartPtr<CandidatePair>& pair) {
    CheckList* list = m_checkList.get();
    if (list == nullptr) return;
    Object::Synchronized hold(*list);
    list->push_back(pair);
}

void IceMediaStream::SetMaxCheckListSize(int32_t size) {
    m_maxCheckListSize.store(size);
}

// Pairs are sorted before pruning because PruneCheckList favours the earlier ones. The monitor is
// held from clear to prune, so others who take it do not see a half-built list. Component and
// candidate locks are taken inside it, so a thread holding one of those must not wait for the
// monitor.
void IceMediaStream::InitCheckList() {
    CheckList* list = m_checkList.get();
    if (list == nullptr) return;
    Object::Synchronized hold(*list);
    list->clear();
    CreateCheckList(*list);
    list->SortLocked();
    PruneCheckList(*list);
    IceLog::Instance().V(s_logger, "Checklist initialized.");
}

void IceMediaStream::CreateCheckList(CandidatePairList& list) {
    for (const auto& component : ComponentsInOrder()) CreateCheckList(component, list);
}

// Tries each local candidate with each remote one and keeps the pairs CanReach accepts: three
// local and two remote candidates give at most six. The remote ones are copied once, so all local
// candidates meet the same set.
void IceMediaStream::CreateCheckList(const CQvtSmartPtr<IceComponent>& component, CandidatePairList& list) {
    IceComponent* object = component.get();
    if (object == nullptr) return;
    IceComponent::RemoteCandidateList remotes;
    object->GetRemoteCandidates(remotes);
    for (const auto& local : object->GetLocalCandidates()) {
        if (local.get() == nullptr) continue;
        for (const auto& remote : remotes)
            if (local->CanReach(remote)) list.push_back(NewOwned<CandidatePair>(local, remote));
    }
}

// Cuts a sorted list to the maximum and drops pairs that become duplicates when the local
// candidate is replaced by its base. Say a host H and a server-reflexive S with base H both pair
// with remote R: S-R becomes H-R, matches the pair kept earlier and is erased. It takes no lock
// itself: InitCheckList calls it with the monitor held, and IceComponent::UpdateRemoteCandidate
// passes a private list of new pairs.
void IceMediaStream::PruneCheckList(CandidatePairList& pairs) {
    // A negative maximum is raised to 0 first, which removes every pair; cast straight to size_t
    // it would become a huge number and nothing would be cut.
    const size_t maximum = static_cast<size_t>(std::max(0, m_maxCheckListSize.load()));
    // Raw pointers are enough because the pairs collected here stay in the list, which holds them.
    std::vector<CandidatePair*> kept;
    for (auto it = pairs.begin(); it != pairs.end();) {
        CandidatePair* pair = it->get();
        // Once kept is full, all later pairs end here: with a maximum of 100 and 130 distinct
        // pairs, the last 30 are erased. Erased duplicates do not count towards the maximum.
        if (pair == nullptr || kept.size() >= maximum) {
            it = pairs.erase(it);
            continue;
        }
        CQvtSmartPtr<LocalCandidate> local = pair->GetLocalCandidate();
        if (local.get() != nullptr && local->GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE)) {
            // The agent sends from the base, never from a server-reflexive address.
            pair->SetLocalCandidate(local->GetBase());
            bool duplicate = false;
            for (const CandidatePair* earlier : kept) {
                if (earlier->Equals(*it)) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate) {
                it = pairs.erase(it);
                continue;
            }
        }
        kept.push_back(pair);
        ++it;
    }
}

void IceMediaStream::OrderCheckList() {
    if (m_checkList.get() != nullptr) m_checkList->Sort();
}

void IceMediaStream::AddToValidList(const CQvtSmartPtr<CandidatePair>& pair) {
    CandidatePair* object = pair.get();
    if (object == nullptr) return;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_validListLock);
        for (const auto& present : m_validList)
            if (present.get() == object || object->Equals(present)) return;
        m_validList.push_back(pair);
    }
    // Called after the pair is stored and the lock is left, so anything this sets off can use
    // methods that take m_validListLock. A pair that was already present returned above and is not
    // validated again.
    object->Validate();
}

// Returns the pair that was added first for the component. Only id and transport are compared,
// which is enough among the pairs of one stream.
CQvtSmartPtr<CandidatePair> IceMediaStream::GetValidPair(const CQvtSmartPtr<IceComponent>& component) const {
    const IceComponent* wanted = component.get();
    if (wanted == nullptr) return CQvtSmartPtr<CandidatePair>();
    std::lock_guard<CQvtCriticalSection> hold(m_validListLock);
    for (const auto& pair : m_validList) {
        if (pair.get() == nullptr) continue;
        CQvtSmartPtr<IceComponent> parent = pair->GetParentComponent();
        if (parent.get() != nullptr && parent->Equals(*wanted)) return pair;
    }
    return CQvtSmartPtr<CandidatePair>();
}

CQvtSmartPtr<CandidatePair> IceMediaStream::GetFirstValidPair(
    const CQvtSmartPtr<IceComponent>& component) const {
    return GetValidPair(component);
}

bool IceMediaStream::ValidListContainsFoundation(const std::string& foundation) const {
    std::lock_guard<CQvtCriticalSection> hold(m_validListLock);
    for (const auto& pair : m_validList)
        if (pair.get() != nullptr && pair->GetFoundation() == foundation) return true;
    return false;
}

// True for a stream without components. The lock is taken anew for each component, so the answer
// is not a snapshot of one moment.
bool IceMediaStream::ValidListContainsAllComponents() const {
    for (const auto& component : ComponentsInOrder())
        if (GetValidPair(component).get() == nullptr) return false;
    return true;
}

bool IceMediaStream::AllComponentsHaveSelected() const {
    for (const auto& component : ComponentsInOrder())
        if (component.get() == nullptr || component->GetSelectedPair().get() == nullptr) return false;
    return true;
}

// Looks for a nominated valid pair for each component in turn; nominated pairs for component 1
// alone give false when there is a component 2. With no components the answer is true.
bool IceMediaStream::AllComponentsAreNominated() const {
    for (const auto& component : ComponentsInOrder()) {
        const IceComponent* wanted = component.get();
        bool nominated = false;
        std::lock_guard<CQvtCriticalSection> hold(m_validListLock);
        for (const auto& pair : m_validList) {
            if (pair.get() == nullptr || !pair->IsNominated()) continue;
            CQvtSmartPtr<IceComponent> parent = pair->GetParentComponent();
            if (parent.get() != nullptr && wanted != nullptr && parent->Equals(*wanted)) {
                nominated = true;
                break;
            }
        }
        if (!nominated) return false;
    }
    return true;
}

// Listeners are told apart by pointer; adding one twice keeps a single entry, so it is called once
// per change.
void IceMediaStream::AddPairChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    if (listener.get() == nullptr) return;
    std::lock_guard<CQvtCriticalSection> hold(m_pairListenersLock);
    for (const auto& present : m_pairListeners)
        if (present.get() == listener.get()) return;
    m_pairListeners.push_back(listener);
}

void IceMediaStream::RemovePairStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_pairListenersLock);
    std::erase_if(m_pairListeners, [&](const auto& present) { return present.get() == listener.get(); });
}

void IceMediaStream::FirePairPropertyChange(const CQvtSmartPtr<CandidatePair>& pair, const char* name,
                                            int32_t oldValue, int32_t newValue) {
    // The list is copied so that PropertyChange runs without the lock: a listener may add or
    // remove listeners from inside the call without deadlocking. One removed meanwhile by another
    // thread can still get this event.
    std::vector<CQvtSmartPtr<PropertyChangeListener>> listeners;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_pairListenersLock);
        listeners = m_pairListeners;
    }
    CQvtSmartPtr<PropertyChangeEvent> event = NewOwned<PropertyChangeEvent>(pair, name, oldValue, newValue);
    for (const auto& listener : listeners)
        if (listener.get() != nullptr) listener->PropertyChange(event);
}

std::string IceMediaStream::ToString() const {
    std::vector<CQvtSmartPtr<IceComponent>> components = ComponentsInOrder();
    std::string text =
        "media stream:" + m_name + " (component count=" + std::to_string(components.size()) + ")";
    for (const auto& component : components)
        if (component.get() != nullptr) text += "\n" + component->ToString();
    return text;
}
