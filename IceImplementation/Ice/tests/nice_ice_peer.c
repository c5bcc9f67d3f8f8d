/* An independent ICE agent (libnice, RFC 5245 mode) for the interop tests, talking to the test over its
 * standard streams.
 *
 * usage: nice_ice_peer controlling|controlled ADDRESS aggressive|regular [stay [video]]
 * Prints "ufrag pwd", one "cand candidate:<foundation> <component> udp <priority> <host> <port> typ host"
 * line per candidate and "end"; then reads "ufrag pwd", candidate lines in the same form (of any type, "typ
 * srflx raddr .." as well) and "end". Once both components are ready it prints "selected <component> <local
 * host> <local port> <remote host> <remote port>" for each and "connected", or "failed" after ten seconds.
 *
 * With "stay" it goes on after "connected" until its input ends or says "quit", and takes commands, one a
 * line: "count" prints "count <n>", the datagrams other than STUN received on component 1 so far;
 * "restart" restarts ICE (new credentials, RFC 5245 9.1.1.1), prints the new opening as above, reads the
 * other side's in the same form and prints "restarted". Each pair selected after a restart is printed as
 * "reselected <component> <local host> <local port> <remote host> <remote port>" (when the agent announces
 * it, which after a restart it may not); "pair" prints each component's selected pair as "pair <component>
 * .." in the same form, then "end".
 *
 * With "video" as well a second stream runs beside the first, with the same credentials (a description
 * carries them once for all its sections): its candidate lines, selected pairs and reselected pairs carry
 * a "v" before their first word ("vcand", "vcandidate:", "vselected", "vreselected"), and "count" prints
 * both streams' counts, "count <first> <second>". "connected" waits for both streams.
 */
#include <agent.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define COMPONENTS 2
#define MAX_STREAMS 2

static GMainLoop* loop;
static guint streamCount = 1;
static guint streamIds[MAX_STREAMS];
static const char* const prefixes[MAX_STREAMS] = {"", "v"};
static gboolean ready[MAX_STREAMS][COMPONENTS + 1];
static gboolean reported;
static gboolean failed;
static guint gathered;
static gboolean stay;
static gboolean restarted;
static guint received[MAX_STREAMS];

/* The stream's place among ours; MAX_STREAMS for another. */
static guint Index(guint stream) {
    for (guint i = 0; i < streamCount; ++i)
        if (streamIds[i] == stream) return i;
    return MAX_STREAMS;
}

static void GatheringDone(NiceAgent* agent, guint stream, gpointer data) {
    (void)agent;
    (void)stream;
    (void)data;
    ++gathered;
}

static gboolean Quit(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gboolean GiveUp(gpointer data) {
    (void)data;
    if (!reported) {
        failed = TRUE;
        printf("failed\n");
        fflush(stdout);
        g_main_loop_quit(loop);
    }
    return G_SOURCE_REMOVE;
}

static void PrintPair(NiceAgent* agent, const char* word, guint index, guint component) {
    NiceCandidate* local = NULL;
    NiceCandidate* remote = NULL;
    if (!nice_agent_get_selected_pair(agent, streamIds[index], component, &local, &remote)) return;
    char localHost[NICE_ADDRESS_STRING_LEN];
    char remoteHost[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&local->addr, localHost);
    nice_address_to_string(&remote->addr, remoteHost);
    printf("%s%s %u %s %u %s %u\n", prefixes[index], word, component, localHost,
           nice_address_get_port(&local->addr), remoteHost, nice_address_get_port(&remote->addr));
    fflush(stdout);
}

static void Report(NiceAgent* agent) {
    for (guint index = 0; index < streamCount; ++index)
        for (guint component = 1; component <= COMPONENTS; ++component)
            PrintPair(agent, "selected", index, component);
    printf("connected\n");
    fflush(stdout);
}

static void StateChanged(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
    (void)data;
    const guint index = Index(stream);
    if (index == MAX_STREAMS || component > COMPONENTS) return;
    if (state == NICE_COMPONENT_STATE_READY) ready[index][component] = TRUE;
    if (state == NICE_COMPONENT_STATE_FAILED && !reported) {
        reported = TRUE;
        failed = TRUE;
        printf("failed component %u\n", component);
        fflush(stdout);
        g_main_loop_quit(loop);
        return;
    }
    for (guint i = 0; i < streamCount; ++i)
        for (guint id = 1; id <= COMPONENTS; ++id)
            if (!ready[i][id]) return;
    if (reported) return;
    reported = TRUE;
    Report(agent);
    /* Stays a while so the other side's last checks are answered. */
    if (!stay) g_timeout_add(1500, Quit, NULL);
}

static void NewSelectedPair(NiceAgent* agent, guint stream, guint component, gchar* localFoundation,
                            gchar* remoteFoundation, gpointer data) {
    (void)localFoundation;
    (void)remoteFoundation;
    (void)data;
    const guint index = Index(stream);
    if (index == MAX_STREAMS || !restarted) return;
    PrintPair(agent, "reselected", index, component);
}

static void Received(NiceAgent* agent, guint stream, guint component, guint length, gchar* buffer,
                     gpointer data) {
    (void)agent;
    (void)data;
    const guint index = Index(stream);
    /* STUN reaches the callback only when the agent did not take it; its first two bits are zero. */
    if (index < MAX_STREAMS && component == 1 && length > 0 && ((unsigned char)buffer[0] & 0xC0) == 0x80)
        ++received[index];
}

static int ReadLine(char* line, size_t size) {
    if (fgets(line, (int)size, stdin) == NULL) return 0;
    line[strcspn(line, "\r\n")] = '\0';
    return 1;
}

/* Every stream takes the first one's credentials, which the other side knows from one description. */
static void ShareCredentials(NiceAgent* agent) {
    gchar* ufrag = NULL;
    gchar* password = NULL;
    nice_agent_get_local_credentials(agent, streamIds[0], &ufrag, &password);
    for (guint index = 1; index < streamCount; ++index)
        nice_agent_set_local_credentials(agent, streamIds[index], ufrag, password);
    g_free(ufrag);
    g_free(password);
}

/* The agent's credentials and host candidates, as the other side needs them. */
static void PrintOpening(NiceAgent* agent) {
    gchar* ufrag = NULL;
    gchar* password = NULL;
    nice_agent_get_local_credentials(agent, streamIds[0], &ufrag, &password);
    printf("%s %s\n", ufrag, password);
    g_free(ufrag);
    g_free(password);
    for (guint index = 0; index < streamCount; ++index) {
        for (guint component = 1; component <= COMPONENTS; ++component) {
            GSList* candidates = nice_agent_get_local_candidates(agent, streamIds[index], component);
            for (GSList* item = candidates; item != NULL; item = item->next) {
                NiceCandidate* candidate = item->data;
                if (candidate->type != NICE_CANDIDATE_TYPE_HOST ||
                    candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP)
                    continue;
                char host[NICE_ADDRESS_STRING_LEN];
                nice_address_to_string(&candidate->addr, host);
                printf("%scand candidate:%s %u udp %u %s %u typ host\n", prefixes[index],
                       candidate->foundation, component, candidate->priority, host,
                       nice_address_get_port(&candidate->addr));
            }
            g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
        }
    }
    printf("end\n");
    fflush(stdout);
}

/* A candidate line's type word: a peer behind a NAT is reached only at its server-reflexive address. */
static NiceCandidateType CandidateType(const char* word) {
    if (strcmp(word, "srflx") == 0) return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    if (strcmp(word, "prflx") == 0) return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    if (strcmp(word, "relay") == 0) return NICE_CANDIDATE_TYPE_RELAYED;
    return NICE_CANDIDATE_TYPE_HOST;
}

/* The other side's credentials and candidates; false when its input ended first. */
static gboolean ReadOther(NiceAgent* agent) {
    char line[512];
    char remoteUfrag[256];
    char remotePassword[256];
    if (!ReadLine(line, sizeof line) || sscanf(line, "%255s %255s", remoteUfrag, remotePassword) != 2)
        return FALSE;
    GSList* remote[MAX_STREAMS][COMPONENTS + 1] = {{NULL}};
    while (ReadLine(line, sizeof line) && strcmp(line, "end") != 0) {
        const guint index = line[0] == 'v' && streamCount > 1 ? 1 : 0;
        char foundation[64];
        char host[64];
        char type[16];
        unsigned component = 0;
        unsigned port = 0;
        unsigned long priority = 0;
        if (sscanf(line + strlen(prefixes[index]), "candidate:%63s %u udp %lu %63s %u typ %15s", foundation,
                   &component, &priority, host, &port, type) != 6 ||
            component < 1 || component > COMPONENTS)
            continue;
        NiceCandidate* candidate = nice_candidate_new(CandidateType(type));
        candidate->component_id = component;
        candidate->stream_id = streamIds[index];
        candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        candidate->priority = (guint32)priority;
        g_strlcpy(candidate->foundation, foundation, NICE_CANDIDATE_MAX_FOUNDATION);
        nice_address_set_from_string(&candidate->addr, host);
        nice_address_set_port(&candidate->addr, port);
        remote[index][component] = g_slist_append(remote[index][component], candidate);
    }
    for (guint index = 0; index < streamCount; ++index) {
        nice_agent_set_remote_credentials(agent, streamIds[index], remoteUfrag, remotePassword);
        for (guint component = 1; component <= COMPONENTS; ++component) {
            nice_agent_set_remote_candidates(agent, streamIds[index], component, remote[index][component]);
            g_slist_free_full(remote[index][component], (GDestroyNotify)nice_candidate_free);
        }
    }
    return TRUE;
}

/* A command on the input. Each is answered before the test sends the next, so no line waits in stdin's
 * buffer when the loop goes back to watching the descriptor. */
static gboolean Command(GIOChannel* channel, GIOCondition condition, gpointer data) {
    (void)channel;
    (void)condition;
    NiceAgent* agent = data;
    char line[512];
    if (!ReadLine(line, sizeof line) || strcmp(line, "quit") == 0) {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }
    if (strcmp(line, "count") == 0) {
        if (streamCount > 1)
            printf("count %u %u\n", received[0], received[1]);
        else
            printf("count %u\n", received[0]);
        fflush(stdout);
    } else if (strcmp(line, "pair") == 0) {
        for (guint index = 0; index < streamCount; ++index)
            for (guint component = 1; component <= COMPONENTS; ++component)
                PrintPair(agent, "pair", index, component);
        printf("end\n");
        fflush(stdout);
    } else if (strcmp(line, "restart") == 0) {
        if (!nice_agent_restart(agent)) {
            printf("restart refused\n");
            fflush(stdout);
            return G_SOURCE_CONTINUE;
        }
        ShareCredentials(agent);
        restarted = TRUE;
        PrintOpening(agent);
        if (!ReadOther(agent)) {
            g_main_loop_quit(loop);
            return G_SOURCE_REMOVE;
        }
        printf("restarted\n");
        fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const gboolean controlling = strcmp(argv[1], "controlling") == 0;
    const gboolean regular = strcmp(argv[3], "regular") == 0;
    stay = argc > 4 && strcmp(argv[4], "stay") == 0;
    if (stay && argc > 5 && strcmp(argv[5], "video") == 0) streamCount = 2;

    loop = g_main_loop_new(NULL, FALSE);
    NiceAgent* agent =
        nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                            regular ? NICE_AGENT_OPTION_REGULAR_NOMINATION : NICE_AGENT_OPTION_NONE);
    g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, NULL);
    /* Without this libnice takes every interface address; the test confines it to one loopback address. */
    NiceAddress address;
    if (!nice_address_set_from_string(&address, argv[2])) return 2;
    nice_agent_add_local_address(agent, &address);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(GatheringDone), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(StateChanged), NULL);
    g_signal_connect(agent, "new-selected-pair", G_CALLBACK(NewSelectedPair), NULL);
    for (guint index = 0; index < streamCount; ++index) {
        streamIds[index] = nice_agent_add_stream(agent, COMPONENTS);
        for (guint component = 1; component <= COMPONENTS; ++component)
            nice_agent_attach_recv(agent, streamIds[index], component, g_main_loop_get_context(loop),
                                   Received, NULL);
    }
    for (guint index = 0; index < streamCount; ++index)
        if (!nice_agent_gather_candidates(agent, streamIds[index])) return 3;
    /* Gathering may end within the calls above, before any loop runs. */
    while (gathered < streamCount) g_main_context_iteration(g_main_loop_get_context(loop), TRUE);
    ShareCredentials(agent);

    PrintOpening(agent);
    if (!ReadOther(agent)) return 4;

    g_timeout_add_seconds(10, GiveUp, NULL);
    GIOChannel* input = NULL;
    if (stay) {
        input = g_io_channel_unix_new(0);
        g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, Command, agent);
    }
    g_main_loop_run(loop);
    if (input) g_io_channel_unref(input);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return failed ? 1 : 0;
}
