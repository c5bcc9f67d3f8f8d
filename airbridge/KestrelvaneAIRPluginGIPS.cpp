// Process entry of the bridge.
#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include "AIRPluginGIPS.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread of the process inherits the mask.
    quorvant::airplugin::AIRPluginGIPS::holdEndingSignals();
    Poco::AutoPtr<quorvant::airplugin::AIRPluginGIPS> app = new quorvant::airplugin::AIRPluginGIPS;
    try {
        app->init(argc, argv);
    } catch (const Poco::Exception& e) {
        app->logger().log(e);
        return 78;
    }
    return app->run();
}
