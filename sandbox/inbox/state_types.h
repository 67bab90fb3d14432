// The state's types as the inbox names them.
#pragma once

#include "recipient.h"
#include "state/change_feed.h"
#include "state/clock.h"
#include "state/fault_rule.h"
#include "state/money.h"
#include "state/outcome_announcer.h"
#include "state/requests.h"
#include "state/store.h"

namespace kalvex::sandbox::inbox {

using messaging::GatewayNumber;
using state::AccountSummary;
using state::Cents;
using state::Change;
using state::ChangeFeed;
using state::DeliveryStatus;
using state::FaultKind;
using state::FaultKindName;
using state::FaultRule;
using state::FaultSwitch;
using state::MessageFilter;
using state::MessageList;
using state::NewMessage;
using state::OutcomeAnnouncer;
using state::ParseFaultKind;
using state::ParseStatus;
using state::RawExchange;
using state::RequestEntry;
using state::RequestFilter;
using state::RequestList;
using state::RequestLog;
using state::StatusName;
using state::Store;
using state::StoredMessage;
using state::StoreError;
using state::StoreSettings;
using state::TimePoint;

}  // namespace kalvex::sandbox::inbox
