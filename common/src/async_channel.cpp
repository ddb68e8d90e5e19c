/*
 * Turns the channel's closed, send and receive error values into fixed lower-case texts; the
 * stream operators print what the matching to_string returns, so streamed output and formatted
 * messages use the same words.
 */
#include "common/async/channel.hpp"

namespace common {

std::string to_string(ChannelClosed) {
    return "channel closed";
}

std::string to_string(TrySendError e) {
    return e == TrySendError::Full ? "channel full" : "channel closed";
}

std::string to_string(TryRecvError e) {
    return e == TryRecvError::Empty ? "channel empty" : "channel closed";
}

std::ostream& operator<<(std::ostream& out, ChannelClosed e) {
    return out << to_string(e);
}

std::ostream& operator<<(std::ostream& out, TrySendError e) {
    return out << to_string(e);
}

std::ostream& operator<<(std::ostream& out, TryRecvError e) {
    return out << to_string(e);
}

}  // namespace common
