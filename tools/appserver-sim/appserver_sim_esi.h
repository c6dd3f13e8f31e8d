// ESI on the sample application server: pages and fragments served from a
// directory with their Surrogate-Control headers, and the invalidation
// servlet whose long-lived connections the tests drive through control
// requests on the same port.
#pragma once

#include <string>

#include "appserver_sim.h"
#include "http1_body.h"
#include "http1_io.h"

namespace appsim {

// The servlet takes over a connection for its whole life: true when the
// request was for it (the connection is then finished).
bool esiServeServlet(http1::SocketConn& conn, const http1::MessageHead& head);
// Answers ESI pages of Options::esiDir and the control requests
// ("/_sim/esi/..."); false for any other request.
bool esiAnswerFor(const http1::MessageHead& head, const Options& opt, Answer& answer);

}  // namespace appsim
