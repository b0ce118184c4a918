/* The least an Agent Client Protocol (v1) agent can be for the daemon to
 * host it: JSON-RPC 2.0, one message per line, on stdin and stdout, every
 * answer at once. bench/daemon/agent_starts.py compiles it (cc -O2) and
 * starts it 50 times at once, through the daemon and straight from the
 * script, so that what a start costs is the daemon's and the system's, not
 * an interpreter's.
 *
 *   initialize       {"protocolVersion":1,"agentCapabilities":{...}}
 *   session/new      {"sessionId":"sess-<pid>"}
 *   session/prompt   one session/update notification (agent_message_chunk,
 *                    text REPLY), then {"stopReason":"end_turn"}
 *   other requests   error -32601; notifications and answers: ignored
 *
 * Of each line only the top-level "id" (kept as written) and "method" are
 * read; nested values are skipped, strings with their escapes.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define REPLY "first reply"

static char session_id[32];

static void write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      exit(1);
    }
    p += w;
    n -= (size_t)w;
  }
}

static const char *ws(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  return p;
}

/* p at '"': past the closing quote, or NULL. */
static const char *skip_string(const char *p) {
  for (p++; *p; p++) {
    if (*p == '\\') {
      if (!*++p) return NULL;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return NULL;
}

/* Past one JSON value, or NULL. */
static const char *skip_value(const char *p) {
  p = ws(p);
  if (*p == '"') return skip_string(p);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (*p) {
      if (*p == '"') {
        p = skip_string(p);
        if (!p) return NULL;
        continue;
      }
      if (*p == '{' || *p == '[') depth++;
      if (*p == '}' || *p == ']') {
        if (--depth == 0) return p + 1;
      }
      p++;
    }
    return NULL;
  }
  while (*p && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\r' && *p != '\n') p++;
  return p;
}

static void handle(const char *line) {
  const char *p = ws(line);
  if (*p != '{') return;
  p++;
  const char *id = NULL, *id_end = NULL, *method = NULL, *method_end = NULL;
  for (;;) {
    p = ws(p);
    if (*p == '}' || *p != '"') break;
    const char *key = p + 1;
    const char *key_end = skip_string(p);
    if (!key_end) return;
    size_t key_len = (size_t)(key_end - 1 - key);
    p = ws(key_end);
    if (*p != ':') return;
    const char *value = ws(p + 1);
    const char *value_end = skip_value(value);
    if (!value_end) return;
    if (key_len == 2 && memcmp(key, "id", 2) == 0) {
      id = value;
      id_end = value_end;
    } else if (key_len == 6 && memcmp(key, "method", 6) == 0 && *value == '"') {
      method = value + 1;
      method_end = value_end - 1;
    }
    p = ws(value_end);
    if (*p == ',') p++;
  }
  if (!method || !id || (id_end - id == 4 && memcmp(id, "null", 4) == 0)) return; /* answer or notification */
  size_t method_len = (size_t)(method_end - method);
  int id_len = (int)(id_end - id);
  char out[1024];
  int n;
#define IS(name) (method_len == sizeof(name) - 1 && memcmp(method, name, method_len) == 0)
  if (IS("initialize")) {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"protocolVersion\":1,\"agentCapabilities\":"
                 "{\"loadSession\":false,\"promptCapabilities\":{\"image\":false,\"audio\":false,"
                 "\"embeddedContext\":false}},\"authMethods\":[],\"agentInfo\":{\"name\":\"min-acp-agent\","
                 "\"version\":\"1\"}}}\n",
                 id_len, id);
  } else if (IS("session/new")) {
    n = snprintf(out, sizeof out, "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"sessionId\":\"%s\"}}\n", id_len,
                 id, session_id);
  } else if (IS("session/prompt")) {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"%s\",\"update\":"
                 "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"" REPLY
                 "\"}}}}\n{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"stopReason\":\"end_turn\"}}\n",
                 session_id, id_len, id);
  } else {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n",
                 id_len, id);
  }
#undef IS
  if (n > 0 && (size_t)n < sizeof out) write_all(out, (size_t)n);
}

int main(void) {
  snprintf(session_id, sizeof session_id, "sess-%ld", (long)getpid());
  char *line = NULL;
  size_t cap = 0;
  while (getline(&line, &cap, stdin) >= 0) handle(line);
  free(line);
  return 0;
}
