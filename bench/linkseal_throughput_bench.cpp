// Throughput of one bulk stream (64 KiB writes, 1 GiB) sent by a client and echoed back by a
// plain backend over loopback: straight over TCP, through linkseal terminating TLS, and
// through socat terminating TLS (openssl-listen), in the same run. Each proxy's processor time
// per GiB (user + system, from /proc/PID/stat) is reported beside the throughput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kChunk = 65536;
// A whole number of chunks (16384), so the sender ends exactly on this total.
constexpr size_t kTotal = size_t(1) << 30;

// The certificate's folder, made on first use; removed at the end of the run.
std::string madeDir;

// both.pem holds the certificate and the key together, because each proxy is given a single file.
// If the openssl command fails, the name is cleared: runStream then skips its benchmark, and the
// next one tries again.
std::string workDir() {
    std::string& dir = madeDir;
    if (dir.empty()) {
        char pattern[] = "/tmp/ls-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir +
                              "/key.pem -out " + dir +
                              "/cert.pem -days 2 -subj /CN=bench "
                              "2>/dev/null && cat " +
                              dir + "/cert.pem " + dir + "/key.pem > " + dir + "/both.pem";
        if (system(command.c_str()) != 0) dir.clear();
    }
    return dir;
}

// The address is bound with port 0, so the kernel picks a free port, and getsockname reads it back
// for the caller.
int listenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 8) != 0) return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// Binds only to learn a port number from the kernel, then closes the socket so that the proxy can
// bind the same number itself.
int freePort() {
    int port = 0;
    int fd = listenLoopback(&port);
    close(fd);
    return port;
}

// Echoes one connection back until its end of stream.
void echoOne(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Also the way out when no client ever came: runStream shuts the listener down and accept
    // fails.
    if (fd < 0) return;
    std::vector<char> buffer(kChunk * 4);
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            ssize_t m = send(fd, buffer.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
            // Leaves only the inner loop; the next recv then finds the broken connection and ends
            // the outer one.
            if (m <= 0) break;
            sent += m;
        }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

// Starts a program found through PATH with its error output discarded. The argv entries point into
// args, which therefore has to stay alive until the spawn call returns. Returns -1 on failure, and
// the callers test for pid > 0.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Returns 0 when the process has no stat file.
double cpuSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // The program name in parentheses may itself contain spaces or parentheses, so the fields are
    // counted from the last closing one.
    const char* p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    // p + 2 skips ") " and lands on field 3, the state. Eleven fields are read and dropped (3 to
    // 13), which leaves utime (14) and stime (15).
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // Both values are in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A connected client: plain, or TLS when `tls` is set (handshake done, socket non-blocking).
struct Client {
    int fd = -1;
    SSL* tls = nullptr;
};

// The proxy was only just spawned and may not listen yet, so a refused connection or a failed
// handshake is dropped and tried again every 20 ms, for up to 20 seconds. Without a context a
// plain connection is enough.
bool connectClient(Client* c, int port, SSL_CTX* ctx) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        c->fd = connectLoopback(port);
        if (c->fd >= 0 && !ctx) break;
        if (c->fd >= 0) {
            c->tls = SSL_new(ctx);
            SSL_set_fd(c->tls, c->fd);
            if (SSL_connect(c->tls) == 1) break;
            SSL_free(c->tls);
            c->tls = nullptr;
            close(c->fd);
        }
        c->fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Failed tries reset the descriptor to -1, so this means that the deadline passed.
    if (c->fd < 0) return false;
    // Only now, because the single SSL_connect call above relies on a blocking socket to finish
    // the handshake.
    fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// >0 bytes moved, 0 would block (with *want set to the poll event), -1 failed or ended.
ssize_t clientWrite(Client* c, const char* data, size_t n, short* want) {
    if (!c->tls) {
        ssize_t m = send(c->fd, data, n, MSG_NOSIGNAL);
        // The comma expression sets the poll event and returns 0.
        if (m < 0 && errno == EAGAIN) return *want = POLLOUT, 0;
        return m > 0 ? m : -1;
    }
    int m = SSL_write(c->tls, data, int(n));
    if (m > 0) return m;
    int e = SSL_get_error(c->tls, m);
    if (e == SSL_ERROR_WANT_WRITE) return *want = POLLOUT, 0;
    // TLS may have to read before it can write, so the event to wait for comes from the library
    // and not from the direction of the call.
    if (e == SSL_ERROR_WANT_READ) return *want = POLLIN, 0;
    return -1;
}

// The mirror of clientWrite. An end of stream also gives -1, since pump stops reading once it has
// all its bytes and an earlier end means the stream broke.
ssize_t clientRead(Client* c, char* data, size_t n, short* want) {
    if (!c->tls) {
        ssize_t m = recv(c->fd, data, n, 0);
        if (m < 0 && errno == EAGAIN) return *want = POLLIN, 0;
        return m > 0 ? m : -1;
    }
    int m = SSL_read(c->tls, data, int(n));
    if (m > 0) return m;
    int e = SSL_get_error(c->tls, m);
    if (e == SSL_ERROR_WANT_READ) return *want = POLLIN, 0;
    if (e == SSL_ERROR_WANT_WRITE) return *want = POLLOUT, 0;
    return -1;
}

// Sends kTotal bytes and reads them back on one thread; false when the stream broke.
bool pump(Client* c) {
    // Writing and reading have to alternate: if this thread only wrote, the echoed bytes would
    // fill the socket buffers on the way back and everything would stall.
    std::vector<char> out(kChunk, 'x'), in(kChunk * 4);
    size_t sent = 0, received = 0, offset = 0;
    while (received < kTotal) {
        short writeWant = 0, readWant = 0;
        // A TLS write must be retried with the same bytes: keep the 64 KiB chunk until it is out.
        while (sent < kTotal) {
            ssize_t n = clientWrite(c, out.data() + offset, kChunk - offset, &writeWant);
            if (n < 0) return false;
            if (n == 0) break;
            offset += size_t(n);
            // After a write of 40000 bytes, offset is 40000 and the next call passes the remaining
            // 25536; sent only moves on by whole chunks.
            if (offset == kChunk) sent += kChunk, offset = 0;
        }
        // Reads until the call would block. That sets readWant, and it also empties what OpenSSL
        // has already decrypted, which poll on the socket cannot see.
        for (;;) {
            ssize_t n = clientRead(c, in.data(), in.size(), &readWant);
            if (n < 0) return false;
            if (n == 0) break;
            received += size_t(n);
        }
        if (received >= kTotal) break;
        pollfd p = {c->fd, short((sent < kTotal ? writeWant : 0) | readWant), 0};
        // 30 seconds without an event count as a broken stream.
        if (poll(&p, 1, 30000) <= 0) return false;
    }
    return true;
}

void clientClose(Client* c) {
    if (c->tls) {
        SSL_shutdown(c->tls);
        SSL_free(c->tls);
    }
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed here in both
    // cases.
    close(c->fd);
}

enum Proxy { PROXY_NONE, PROXY_LINKSEAL, PROXY_SOCAT };

// Runs one case from start to end. The backend listens first, then the proxy (if there is one)
// starts in front of it, and the client connects to whichever of the two is outermost.
void runStream(benchmark::State& state, Proxy proxy) {
    std::string dir = workDir();
    if (dir.empty()) return state.SkipWithError("openssl could not make a certificate");
    int backendPort = 0;
    int listener = listenLoopback(&backendPort);
    std::thread backend(echoOne, listener);
    int port = backendPort;
    pid_t pid = -1;
    if (proxy != PROXY_NONE) {
        port = freePort();
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string target = "127.0.0.1:" + std::to_string(backendPort);
        if (proxy == PROXY_LINKSEAL) {
            std::string config = dir + "/linkseal.conf";
            FILE* f = fopen(config.c_str(), "we");
            fprintf(f, "listen = %s\nbackend = %s\ncert = %s/both.pem\ntransparent = 0\n",
                    listen.c_str(), target.c_str(), dir.c_str());
            fclose(f);
            pid = spawn({LINKSEAL_PATH, "-c", config});
        } else {
            pid = spawn({"socat", "-t", "5",
                         "openssl-listen:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr,verify=0,cert=" + dir + "/both.pem",
                         "tcp:" + target + ",nodelay"});
        }
    }
    SSL_CTX* ctx = nullptr;
    if (proxy != PROXY_NONE) {
        ctx = SSL_CTX_new(TLS_client_method());
        // The certificate is self-signed, so there is nothing to verify it against.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    Client c;
    bool ok = false;
    double cpu = 0;
    for (auto _ : state) {
        if (!connectClient(&c, port, ctx)) break;
        // Read after the handshake, so that the proxy's start-up and the key exchange stay out of
        // the processor time.
        double cpuBefore = pid > 0 ? cpuSeconds(pid) : 0;
        auto start = std::chrono::steady_clock::now();
        ok = pump(&c);
        auto end = std::chrono::steady_clock::now();
        cpu = pid > 0 ? cpuSeconds(pid) - cpuBefore : 0;
        // Only pump is timed; connecting and closing are not.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (c.tls) state.SetLabel(SSL_get_cipher_name(c.tls));
        clientClose(&c);
    }
    if (pid > 0) {
        // The proxy goes before the join below: its end closes the connection to the backend,
        // which lets echoOne return.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // Wakes the backend thread if it is still blocked in accept; close alone would not, and the
    // join would hang.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    backend.join();
    // Accepts null, as in the plain case.
    SSL_CTX_free(ctx);
    if (!ok) return state.SkipWithError("the stream broke");
    state.SetBytesProcessed(int64_t(kTotal) * int64_t(state.iterations()));
    // One run moves exactly 1 GiB, so the seconds need no division. Without a proxy this is 0.
    state.counters["proxy_cpu_s_per_GiB"] = cpu;
}

void PlainTcp(benchmark::State& state) {
    runStream(state, PROXY_NONE);
}
void ThroughLinkseal(benchmark::State& state) {
    runStream(state, PROXY_LINKSEAL);
}
void ThroughSocat(benchmark::State& state) {
    runStream(state, PROXY_SOCAT);
}

// One iteration each, because the backend echoes a single connection. The time is the one
// runStream sets itself.
BENCHMARK(PlainTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThroughLinkseal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThroughSocat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that closes early would
    // otherwise kill the program.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The name is empty when no benchmark ran or no certificate was made, and then there is
    // nothing to remove.
    if (!madeDir.empty()) {
        std::string command = "rm -rf " + madeDir;
        if (system(command.c_str()) != 0) return 1;
    }
    return 0;
}
