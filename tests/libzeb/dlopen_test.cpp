// libzeb inside a shared object of someone else's, loaded at run time: once
// linked from libzeb.a (which must be position-independent for that) and
// once beside libzeb.so.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

using RoundTrip = long (*)(unsigned);

} // namespace

TEST(Dlopen, APluginWithTheLibraryEncodesAndDecodes)
{
    for (const char* plugin : {ZEB_PLUGIN_STATIC, ZEB_PLUGIN_SHARED}) {
        SCOPED_TRACE(plugin);
        void* handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const auto round_trip = reinterpret_cast<RoundTrip>(dlsym(handle, "zeb_plugin_round_trip"));
        ASSERT_NE(round_trip, nullptr) << dlerror();
        for (const unsigned frames : {1u, 5120u, 12345u})
            EXPECT_EQ(round_trip(frames), static_cast<long>(frames));
        EXPECT_EQ(dlclose(handle), 0);
    }
}
