// Waiting for the signal that stops the service.
#pragma once

#include <functional>

namespace spacetally::utils {

// Subscribes to SIGINT and SIGTERM, waits for the first of them, logs
// "service received signal: <name>" at info, calls `exit` once, then ends the
// subscription (a later SIGINT or SIGTERM has its default effect again).
// Blocks until a signal arrives; handles exactly one signal in its life.
// Until it subscribes, the two signals keep their default effect;
// `subscribed`, when given, is called once the subscription is in place.
void HandleSignals(const std::function<void()>& exit, const std::function<void()>& subscribed = {});

}  // namespace spacetally::utils
