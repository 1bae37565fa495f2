/*
 * A one-line local-socket exchange between two copies: the second writes the request line and the
 * running copy answers "OK\n" and hangs up. The running copy calls asked_ only when the line
 * equals the request exactly. askRunningCopy blocks up to 2 seconds per step, and any timeout or
 * other reply gives false.
 */
#include "app/ui/Reopen.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace {
constexpr const char* request = "show settings\n";
}

std::filesystem::path Reopen::socketPath(const std::filesystem::path& folder) { return folder / "reopen.sock"; }

Reopen::Reopen(const std::filesystem::path& folder, std::function<void()> asked)
    : server_(new QLocalServer(this)), asked_(std::move(asked)) {
    const QString path = QString::fromStdString(socketPath(folder).string());
    // Only the copy holding the one-instance claim gets here, so a socket
    // file left there belongs to a copy that ended.
    QLocalServer::removeServer(path);
    // Only the same user can connect to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The result is not checked here; listening() reports it.
    server_->listen(path);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several queued connections, so all are taken.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            // Each peer frees itself once it disconnects.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Waits for a whole line; partial data stays buffered until a later readyRead
                // completes it.
                if (!peer->canReadLine()) return;
                // The read is capped, so a longer line is cut and can never equal the request.
                const QByteArray line = peer->readLine(64);
                // "OK" is sent for any line, whether or not it matched.
                peer->write("OK\n");
                peer->flush();
                peer->disconnectFromServer();
                // asked_ runs after the reply and the disconnect are sent.
                if (line == request && asked_) asked_();
            });
        }
    });
}

bool Reopen::listening() const { return server_->isListening(); }

bool Reopen::askRunningCopy(const std::filesystem::path& folder) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath(folder).string()));
    if (!socket.waitForConnected(2000)) return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(2000)) return false;
    // Keeps waiting, 2 seconds per read, until a full line has arrived.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(2000)) return false;
    // A read of at most 8 bytes is enough to compare against "OK\n"; anything else gives false.
    return socket.readLine(8) == "OK\n";
}
