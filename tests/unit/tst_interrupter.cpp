// A thread that blocks in recv() as the robot link does, and everything else
// it must notice brought to it by net::Interrupter: newcomers, a waiting peer
// that leaves, the exit, the supervisor's question, a signal that came just
// before the receive began; and once it stops watching, the sockets it gave
// are its own again.
#include "net/interrupter.h"

#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

const char* const kIp = "127.0.0.23";
constexpr int kWait = 5000;

sockaddr_in addressOf(quint16 port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kIp, &a.sin_addr);
    return a;
}

// Bound to kIp: a port of its own, or `port` again (SO_REUSEADDR, as the
// robot server binds). Listening and non-blocking; -1 when the bind fails.
SOCKET listening(quint16 port = 0)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addressOf(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
        net::closeSocket(s);
    return s;
}

quint16 portOf(SOCKET s)
{
    sockaddr_in a {};
    socklen_t size = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// The served thread: recv() on its end of a socket pair, and between two
// receives whatever the interrupter asked it to look at. It ends when its
// peer closes or the exit wake is signalled; then it stops watching, closes
// the listening socket and binds the port again.
class Served
{
public:
    explicit Served(bool loseFirstSignal) : m_loseFirstSignal(loseFirstSignal)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
            m_socket = pair[0];
            peer = pair[1];
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
            m_waiting = pair[0];
            waitingPeer = pair[1];
        }
        m_listen = listening();
        m_port = portOf(m_listen);
    }
    ~Served()
    {
        if (m_thread.joinable()) {
            ::shutdown(peer, SHUT_RDWR);
            m_thread.join();
        }
        for (SOCKET* s : {&m_socket, &peer, &m_waiting, &waitingPeer, &m_listen})
            net::closeSocket(*s);
    }
    bool valid() const { return m_socket >= 0 && m_waiting >= 0 && m_listen >= 0; }
    void start() { m_thread = std::thread([this] { run(); }); }
    quint16 port() const { return m_port; }

    SOCKET peer = INVALID_SOCKET;        // the test's end of the served socket
    SOCKET waitingPeer = INVALID_SOCKET; // the test's end of the waiting one
    net::Wake exitWake;
    net::Liveness alive;
    std::atomic<int> accepted {0};
    std::atomic<bool> waitingLeft {false};
    std::atomic<bool> resent {false}; // a receive ended by a signal sent again
    std::atomic<bool> ended {false};
    std::atomic<bool> rebound {false};

private:
    void run()
    {
        net::Liveness::Running running(alive);
        net::Interrupter others;
        const net::Wakes wakes {&exitWake, &alive};
        bool waitingWatched = true;
        auto watchOthers = [&] {
            net::Watch w[2] = {{m_listen, false, false}, {m_waiting, true, false}};
            others.watch(w, waitingWatched ? 2 : 1, wakes);
        };

        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, net::Interrupter::signalNumber());
        if (m_loseFirstSignal)
            pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
        watchOthers();
        char buffer[64];
        for (;;) {
            if (m_loseFirstSignal) {
                // The race made certain: the first signal is taken before the
                // receive begins, so only one sent again can end it.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
                while (!others.asked() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                sigset_t pending;
                while (sigpending(&pending) == 0 && !sigismember(&pending, net::Interrupter::signalNumber())
                       && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
                m_loseFirstSignal = false;
                resent = ::recv(m_socket, buffer, sizeof buffer, 0) < 0 && errno == EINTR;
            } else if (!others.asked()) {
                const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                continue;
            }
            net::Watch w[2] = {{m_listen, false, false}, {m_waiting, true, false}};
            const net::Wait wait = net::waitAny(w, waitingWatched ? 2 : 1, 0, wakes);
            if (wait == net::Wait::Woken)
                break;
            if (wait == net::Wait::Ready && w[0].ready) {
                const SOCKET s = ::accept(m_listen, nullptr, nullptr);
                if (s >= 0) {
                    ::close(s);
                    ++accepted;
                }
            }
            if (wait == net::Wait::Ready && waitingWatched && w[1].ready) {
                waitingWatched = false;
                waitingLeft = true;
            }
            watchOthers();
        }
        others.stop();
        net::closeSocket(m_listen);
        SOCKET again = listening(m_port);
        rebound = again >= 0;
        net::closeSocket(again);
        ended = true;
    }

    bool m_loseFirstSignal;
    SOCKET m_socket = INVALID_SOCKET;
    SOCKET m_waiting = INVALID_SOCKET;
    SOCKET m_listen = INVALID_SOCKET;
    quint16 m_port = 0;
    std::thread m_thread;
};

} // namespace

class TestInterrupter : public QObject
{
    Q_OBJECT

private slots:
    void bringsWhatIsReadyToTheReceivingThread_data();
    void bringsWhatIsReadyToTheReceivingThread();
};

void TestInterrupter::bringsWhatIsReadyToTheReceivingThread_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("loseFirstSignal");
    QTest::newRow("newcomer") << "newcomer" << false;
    QTest::newRow("waiting peer leaves") << "leaves" << false;
    QTest::newRow("liveness question") << "question" << false;
    QTest::newRow("exit") << "exit" << false;
    QTest::newRow("signal before the receive") << "exit" << true;
}

void TestInterrupter::bringsWhatIsReadyToTheReceivingThread()
{
    QFETCH(QString, event);
    QFETCH(bool, loseFirstSignal);
    Served served(loseFirstSignal);
    QVERIFY(served.valid());
    served.start();

    if (event == "newcomer") {
        // Two, one after the other: the second finds the watch resumed.
        for (int i = 1; i <= 2; ++i) {
            const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = addressOf(served.port());
            QCOMPARE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            QTRY_COMPARE_WITH_TIMEOUT(served.accepted.load(), i, kWait);
            ::close(s);
        }
    } else if (event == "leaves") {
        net::closeSocket(served.waitingPeer);
        QTRY_VERIFY_WITH_TIMEOUT(served.waitingLeft, kWait);
    } else if (event == "question") {
        for (int i = 0; i < 2; ++i) {
            served.alive.ask();
            QTRY_VERIFY_WITH_TIMEOUT(served.alive.answered(), kWait);
        }
    } else {
        served.exitWake.signal();
        QTRY_VERIFY_WITH_TIMEOUT(served.ended, kWait);
        QCOMPARE(served.resent.load(), loseFirstSignal);
    }
    // Still served: the receive goes on until its peer leaves.
    if (!served.ended) {
        QCOMPARE(::send(served.peer, "x", 1, MSG_NOSIGNAL), ssize_t(1));
        QVERIFY(!served.ended);
        ::shutdown(served.peer, SHUT_RDWR);
        QTRY_VERIFY_WITH_TIMEOUT(served.ended, kWait);
    }
    // The watcher let go of the listening socket when the watch stopped.
    QVERIFY(served.rebound);
}

QTEST_GUILESS_MAIN(TestInterrupter)
#include "tst_interrupter.moc"
