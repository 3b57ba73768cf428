/* ca-put: puts with completion, one after the other over one Channel Access connection.
 *
 * Reads requests from standard input, one a line:
 *     PV VALUE           a put of the text VALUE
 *     PV -a N V1 ... VN  a put of N numbers
 * and answers each with one line: the record's severity after the put completed (PV.SEVR as
 * a number, as "caget -n" prints it), or "none" when the put did not complete within
 * LIMIT seconds (the first argument, 5 by default) or could not be made.
 *
 * A caput process per put connects and disconnects each time: thousands of CA clients
 * coming and going in a few minutes, which is not what is under test and meets a fault of
 * some bases' CA server at disconnect (R7.0.3.1 frees a client's event user while it still
 * reads it). One process per writer keeps its channels for the whole run. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cadef.h"
#include "epicsTime.h"

#define MAX_CHANNELS 1024
#define MAX_ELEMENTS 64

static struct {
    char name[128];
    chid id;
} channels[MAX_CHANNELS];
static int nChannels;
static double limit = 5.0;

/* The channel of a name, made and connected the first time (NULL when it does not connect). */
static chid channelOf(const char *name)
{
    int i;
    for (i = 0; i < nChannels; i++)
        if (strcmp(channels[i].name, name) == 0)
            break;
    if (i == nChannels) {
        if (nChannels == MAX_CHANNELS || strlen(name) >= sizeof channels[0].name) {
            fprintf(stderr, "ca-put: no room for the channel %s\n", name);
            return NULL;
        }
        strcpy(channels[i].name, name);
        if (ca_create_channel(name, NULL, NULL, CA_PRIORITY_DEFAULT, &channels[i].id) != ECA_NORMAL)
            return NULL;
        nChannels++;
        ca_pend_io(limit);
    }
    return ca_state(channels[i].id) == cs_conn ? channels[i].id : NULL;
}

/* The put waited for; a completion of one given up on before is not taken for it. */
static unsigned long current;
static int completed;
static int completedGood;

static void putDone(struct event_handler_args args)
{
    if ((unsigned long)args.usr != current)
        return;
    completed = 1;
    completedGood = args.status == ECA_NORMAL;
}

/* Waits for the put's completion within the limit. */
static int awaitCompletion(void)
{
    epicsTimeStamp start, now;
    epicsTimeGetCurrent(&start);
    while (!completed) {
        ca_pend_event(0.01);
        epicsTimeGetCurrent(&now);
        if (epicsTimeDiffInSeconds(&now, &start) > limit)
            return 0;
    }
    return completedGood;
}

/* One request; the answer's severity, or -1. */
static int serve(char *line)
{
    char *pv = strtok(line, " \t\n");
    char *value = strtok(NULL, "\n");
    chid id, sevrId;
    char sevrName[140];
    dbr_short_t sevr;
    int status;

    if (!pv || !value || !(id = channelOf(pv)))
        return -1;
    completed = 0;
    current++;
    if (strncmp(value, "-a ", 3) == 0) {
        double numbers[MAX_ELEMENTS];
        char *word = strtok(value + 3, " ");
        long n = word ? strtol(word, NULL, 10) : 0, i;
        if (n <= 0 || n > MAX_ELEMENTS)
            return -1;
        for (i = 0; i < n; i++) {
            word = strtok(NULL, " ");
            if (!word)
                return -1;
            numbers[i] = strtod(word, NULL);
        }
        status = ca_array_put_callback(DBR_DOUBLE, (unsigned long)n, id, numbers, putDone, (void *)current);
    } else {
        dbr_string_t text;
        strncpy(text, value, sizeof text - 1);
        text[sizeof text - 1] = '\0';
        status = ca_array_put_callback(DBR_STRING, 1, id, text, putDone, (void *)current);
    }
    if (status != ECA_NORMAL || ca_flush_io() != ECA_NORMAL || !awaitCompletion())
        return -1;
    sprintf(sevrName, "%.127s.SEVR", pv);
    if (!(sevrId = channelOf(sevrName)))
        return -1;
    if (ca_array_get(DBR_SHORT, 1, sevrId, &sevr) != ECA_NORMAL || ca_pend_io(limit) != ECA_NORMAL)
        return -1;
    return sevr;
}

int main(int argc, char **argv)
{
    char line[1024];
    if (argc > 1)
        limit = strtod(argv[1], NULL);
    if (ca_context_create(ca_disable_preemptive_callback) != ECA_NORMAL)
        return 1;
    while (fgets(line, sizeof line, stdin)) {
        int sevr = serve(line);
        if (sevr < 0)
            printf("none\n");
        else
            printf("%d\n", sevr);
        fflush(stdout);
    }
    ca_context_destroy();
    return 0;
}
