// Test plug-in: loads the definition named by its argument a moment after
// it started, as a plug-in that grows its model at run time does.
#include <dmbus/dmbus.h>

#include <string>

namespace {

std::string later;
dmbus_t* context = nullptr;
dmbus_timer_t* timer = nullptr;

void loadLater(dmbus_timer_t*, void*)
{
    datamodel_loadDefinition(dmbus_datamodel(context), later.c_str());
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool dmbus_plugin_initialize(dmbus_t* ctx, int argc, char** argv)
{
    if (argc < 1)
        return false;
    later = argv[argc - 1];
    context = ctx;
    timer = dmbus_timer_create();
    return timer && dmbus_timer_setHandler(timer, loadLater) && dmbus_timer_start(timer, 100);
}

extern "C" __attribute__((visibility("default"))) void dmbus_plugin_cleanup(void)
{
    if (timer)
        dmbus_timer_destroy(timer);
    timer = nullptr;
}
