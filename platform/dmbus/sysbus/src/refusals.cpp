/*
 * Gives each refusal kind the phrase its count is logged under, and passes that mapping and the
 * overflow line to the shared dmbus refusal log, with the clock it is built with.
 */
#include "refusals.h"

namespace sysbus {

namespace {

const char* countedAs(uint8_t kind)
{
    switch (Refusal(kind)) {
    case Refusal::connection: return "connections refused";
    case Refusal::subscription: return "subscriptions refused";
    case Refusal::announcement: return "announcements refused";
    case Refusal::setting: return "change-setting notifications not relayed";
    case Refusal::unread: return "clients closed for not reading";
    case Refusal::descriptor: return "connections refused at the descriptor reserve";
    case Refusal::gaveWay: return "connections closed to keep the descriptor reserve";
    case Refusal::parked: return "requests on its behalf refused past its waiting bytes";
    case Refusal::share: return "requests on its behalf refused past its share of the buffer budget";
    }
    // A byte that names no Refusal value falls past the switch and is counted as plain refusals.
    return "refusals";
}

}  // namespace

RefusalLog::RefusalLog(Clock clock)
    : dmbus::RefusalLog(countedAs, "refusals of users past the 1024 recorded", clock)
{
    // Keeps the number written in the overflow line equal to the log's record count.
    static_assert(kRecords == 1024, "the line of the users past the records names their number");
}

}  // namespace sysbus
