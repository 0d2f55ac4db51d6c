// One live view page's WebSocket, as a browser opens it: JSON requests answered by their
// reply, the status texts and the binary frames (traces, samples) the server sends.
#ifndef QUELBRIN_TESTS_PAGE_CLIENT_H
#define QUELBRIN_TESTS_PAGE_CLIENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tool_test {

class PageClient {
public:
    // What the page keeps of what it is sent: a page that reads only texts lets the
    // traces, which come many times a second, pass.
    enum class Keeps { TextsAndFrames, Texts };

    explicit PageClient(Keeps keeps = Keeps::TextsAndFrames);
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // 101 when it opened; the HTTP status of a refused handshake; -1 when nothing answered.
    int Open(uint16_t port, const std::map<std::string, std::string>& headers = {});

    // Sends `request` with the next sequence number; its reply, null after 20 s.
    nlohmann::json Request(nlohmann::json request);
    void SendRaw(const std::string& text);

    // The first text from now on (earlier ones are passed over) that satisfies `p`; null
    // after 20 s.
    nlohmann::json WaitText(const std::function<bool(const nlohmann::json&)>& p);
    // The same for binary frames; empty after 20 s.
    std::string WaitBinary(const std::function<bool(const std::string&)>& p);
    // The first status in which the module of key `key` satisfies `p`: that module's entry.
    nlohmann::json ModuleStatus(int key, const std::function<bool(const nlohmann::json&)>& p);

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
    int seq_ = 0;
};

} // namespace tool_test

#endif
