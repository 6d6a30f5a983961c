#pragma once
// The one way the routes, the websocket stream, the phone and the analytics reach a
// contract's state and its series of a timeframe: the cached series, else a build
// on the worker pool installed back on the event loop.
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "market/hub.hpp"

namespace qzv::series_lookup {

// The state resolve(key) gives; HttpError 404 "unknown symbol '<key>'" when none.
hub::StatePtr require_state(hub::Hub& hub, std::string_view key);

// The state's series of the timeframe (event loop): the cached one, else a build on
// the pool installed back on the loop. The pointer is valid on the loop until the
// next eviction: use it before the next await. HttpError 400 with the grammar's
// text for an invalid timeframe.
http::Task<series::Series*> series_for(hub::SymbolState& state, std::string tf,
                                       boost::asio::thread_pool& pool);

}  // namespace qzv::series_lookup
