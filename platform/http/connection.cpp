// The one place of the core that sees the hijacked connection's socket: its
// deleter, so that every other file can hold the connection by pointer.
// Same Asio configuration as the server library, which sees the same type.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
#include "platform/http/hijack.hpp"

void std::default_delete<platform::http::HijackedConnection>::operator()(
    platform::http::HijackedConnection* c) const noexcept {
    delete c;
}
