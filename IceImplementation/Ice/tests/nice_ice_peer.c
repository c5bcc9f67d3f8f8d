/* An independent ICE agent (libnice, RFC 5245 mode) for the interop tests, talking to the test over its
 * standard streams.
 *
 * usage: nice_ice_peer controlling|controlled ADDRESS aggressive|regular
 * Prints "ufrag pwd", one "cand candidate:<foundation> <component> udp <priority> <host> <port> typ host"
 * line per candidate and "end"; then reads "ufrag pwd", candidate lines in the same form and "end". Once both
 * components are ready it prints "selected <component> <local host> <local port> <remote host> <remote port>"
 * for each and "connected", or "failed" after ten seconds.
 */
#include <agent.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define COMPONENTS 2

static GMainLoop* loop;
static guint streamId;
static gboolean ready[COMPONENTS + 1];
static gboolean reported;
static gboolean failed;
static gboolean gathered;

static void GatheringDone(NiceAgent* agent, guint stream, gpointer data) {
    (void)agent;
    (void)stream;
    (void)data;
    gathered = TRUE;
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

static void Report(NiceAgent* agent) {
    for (guint component = 1; component <= COMPONENTS; ++component) {
        NiceCandidate* local = NULL;
        NiceCandidate* remote = NULL;
        if (!nice_agent_get_selected_pair(agent, streamId, component, &local, &remote)) continue;
        char localHost[NICE_ADDRESS_STRING_LEN];
        char remoteHost[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&local->addr, localHost);
        nice_address_to_string(&remote->addr, remoteHost);
        printf("selected %u %s %u %s %u\n", component, localHost, nice_address_get_port(&local->addr),
               remoteHost, nice_address_get_port(&remote->addr));
    }
    printf("connected\n");
    fflush(stdout);
}

static void StateChanged(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
    (void)data;
    if (stream != streamId || component > COMPONENTS) return;
    if (state == NICE_COMPONENT_STATE_READY) ready[component] = TRUE;
    if (state == NICE_COMPONENT_STATE_FAILED && !reported) {
        reported = TRUE;
        failed = TRUE;
        printf("failed component %u\n", component);
        fflush(stdout);
        g_main_loop_quit(loop);
        return;
    }
    for (guint id = 1; id <= COMPONENTS; ++id)
        if (!ready[id]) return;
    if (reported) return;
    reported = TRUE;
    Report(agent);
    /* Stays a while so the other side's last checks are answered. */
    g_timeout_add(1500, Quit, NULL);
}

static void Received(NiceAgent* agent, guint stream, guint component, guint length, gchar* buffer,
                     gpointer data) {
    (void)agent;
    (void)stream;
    (void)component;
    (void)length;
    (void)buffer;
    (void)data;
}

static int ReadLine(char* line, size_t size) {
    if (fgets(line, (int)size, stdin) == NULL) return 0;
    line[strcspn(line, "\r\n")] = '\0';
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const gboolean controlling = strcmp(argv[1], "controlling") == 0;
    const gboolean regular = strcmp(argv[3], "regular") == 0;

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
    streamId = nice_agent_add_stream(agent, COMPONENTS);
    for (guint component = 1; component <= COMPONENTS; ++component)
        nice_agent_attach_recv(agent, streamId, component, g_main_loop_get_context(loop), Received, NULL);
    if (!nice_agent_gather_candidates(agent, streamId)) return 3;
    /* Gathering may end within the call above, before any loop runs. */
    while (!gathered) g_main_context_iteration(g_main_loop_get_context(loop), TRUE);

    gchar* ufrag = NULL;
    gchar* password = NULL;
    nice_agent_get_local_credentials(agent, streamId, &ufrag, &password);
    printf("%s %s\n", ufrag, password);
    g_free(ufrag);
    g_free(password);
    for (guint component = 1; component <= COMPONENTS; ++component) {
        GSList* candidates = nice_agent_get_local_candidates(agent, streamId, component);
        for (GSList* item = candidates; item != NULL; item = item->next) {
            NiceCandidate* candidate = item->data;
            if (candidate->type != NICE_CANDIDATE_TYPE_HOST ||
                candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP)
                continue;
            char host[NICE_ADDRESS_STRING_LEN];
            nice_address_to_string(&candidate->addr, host);
            printf("cand candidate:%s %u udp %u %s %u typ host\n", candidate->foundation, component,
                   candidate->priority, host, nice_address_get_port(&candidate->addr));
        }
        g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
    }
    printf("end\n");
    fflush(stdout);

    char line[512];
    char remoteUfrag[256];
    char remotePassword[256];
    if (!ReadLine(line, sizeof line) || sscanf(line, "%255s %255s", remoteUfrag, remotePassword) != 2)
        return 4;
    nice_agent_set_remote_credentials(agent, streamId, remoteUfrag, remotePassword);
    GSList* remote[COMPONENTS + 1] = {NULL};
    while (ReadLine(line, sizeof line) && strcmp(line, "end") != 0) {
        char foundation[64];
        char host[64];
        unsigned component = 0;
        unsigned port = 0;
        unsigned long priority = 0;
        if (sscanf(line, "candidate:%63s %u udp %lu %63s %u typ host", foundation, &component, &priority,
                   host, &port) != 5 ||
            component < 1 || component > COMPONENTS)
            continue;
        NiceCandidate* candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
        candidate->component_id = component;
        candidate->stream_id = streamId;
        candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        candidate->priority = (guint32)priority;
        g_strlcpy(candidate->foundation, foundation, NICE_CANDIDATE_MAX_FOUNDATION);
        nice_address_set_from_string(&candidate->addr, host);
        nice_address_set_port(&candidate->addr, port);
        remote[component] = g_slist_append(remote[component], candidate);
    }
    for (guint component = 1; component <= COMPONENTS; ++component) {
        nice_agent_set_remote_candidates(agent, streamId, component, remote[component]);
        g_slist_free_full(remote[component], (GDestroyNotify)nice_candidate_free);
    }

    g_timeout_add_seconds(10, GiveUp, NULL);
    g_main_loop_run(loop);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return failed ? 1 : 0;
}
