#include "platform/instance/instance.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QString>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kReadMs = 1000;

QString RuntimeDir()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && QDir(QString::fromUtf8(runtime)).exists())
        return QString::fromUtf8(runtime);
    return QDir::tempPath();
}

} // namespace

struct CInstanceChecker::State {
    // The local socket classes need an application object; a program
    // without windows gets a plain one for the checker's lifetime.
    std::unique_ptr<QCoreApplication> app;
    QString socketPath;
    QString lockPath;
    int lockFd = -1;
    std::unique_ptr<QLocalServer> server;
};

CInstanceChecker::CInstanceChecker(const std::string& name) : m_state(std::make_unique<State>())
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char program[] = "talvane";
        static char* argv[] = {program, nullptr};
        m_state->app = std::make_unique<QCoreApplication>(argc, argv);
    }
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha1)
            .toHex()
            .left(16);
    const QString base = RuntimeDir() + QStringLiteral("/talvane-") + QString::number(getuid()) +
                         QLatin1Char('-') + QString::fromLatin1(hash);
    m_state->socketPath = base + QStringLiteral(".sock");
    m_state->lockPath = base + QStringLiteral(".lock");
    // Held until Publish, like a mutex between starting instances.
    m_state->lockFd =
        ::open(m_state->lockPath.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_state->lockFd >= 0)
        ::flock(m_state->lockFd, LOCK_EX);
}

CInstanceChecker::~CInstanceChecker()
{
    if (m_state->server)
        m_state->server->close(); // removes the socket file
    m_state->server.reset();
    if (m_state->lockFd >= 0)
        ::close(m_state->lockFd);
}

std::string CInstanceChecker::SocketPath() const
{
    return m_state->socketPath.toStdString();
}

bool CInstanceChecker::IsOtherInstanceRunning()
{
    QLocalSocket socket;
    socket.connectToServer(m_state->socketPath);
    const bool connected = socket.waitForConnected(kConnectMs);
    if (connected) {
        // An empty hand-over would activate it; say nothing and leave.
        socket.abort();
    }
    return connected;
}

bool CInstanceChecker::ActivateOther(const std::string& argument)
{
    QLocalSocket socket;
    socket.connectToServer(m_state->socketPath);
    if (!socket.waitForConnected(kConnectMs))
        return false;
    QByteArray data = QByteArray::fromStdString(argument);
    data.replace('\n', ' ');
    data.append('\n');
    socket.write(data);
    bool delivered = socket.waitForBytesWritten(kConnectMs);
    // The receiver answers once it has read the line.
    if (delivered)
        delivered = socket.waitForReadyRead(kReadMs * 5) && socket.readAll().startsWith("ok");
    socket.disconnectFromServer();
    if (m_state->lockFd >= 0) {
        ::close(m_state->lockFd);
        m_state->lockFd = -1;
    }
    return delivered;
}

bool CInstanceChecker::Publish()
{
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    bool listening = server->listen(m_state->socketPath);
    if (!listening && server->serverError() == QAbstractSocket::AddressInUseError) {
        // Left behind by an instance that did not end cleanly: nobody
        // answered on it (IsOtherInstanceRunning came first).
        QLocalServer::removeServer(m_state->socketPath);
        listening = server->listen(m_state->socketPath);
    }
    if (listening)
        m_state->server = std::move(server);
    if (m_state->lockFd >= 0) {
        ::flock(m_state->lockFd, LOCK_UN);
        ::close(m_state->lockFd);
        m_state->lockFd = -1;
    }
    return listening;
}

void CInstanceChecker::Poll(const std::function<void(const std::string&)>& handler)
{
    if (!m_state->server)
        return;
    m_state->server->waitForNewConnection(0);
    while (QLocalSocket* socket = m_state->server->nextPendingConnection()) {
        QByteArray line;
        while (!line.endsWith('\n') && socket->state() == QLocalSocket::ConnectedState) {
            if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(kReadMs))
                break;
            line += socket->readAll();
        }
        if (line.endsWith('\n')) {
            line.chop(1);
            socket->write("ok\n");
            socket->waitForBytesWritten(kReadMs);
            socket->disconnectFromServer();
            delete socket;
            handler(line.toStdString());
        } else {
            delete socket;
        }
    }
}

std::string DefaultInstanceName()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
}

} // namespace platform
