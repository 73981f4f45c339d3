// The least a milter can do for the benchmark of vnt-pc-remote: accept every
// message at DATA. Usage: trivial_milter inet:PORT@127.0.0.1
#include <libmilter/mfapi.h>

static sfsistat accept_at_data(SMFICTX*)
{
    return SMFIS_ACCEPT;
}

int main(int argc, char** argv)
{
    smfiDesc description{};
    description.xxfi_name = const_cast<char*>("TrivialFilter");
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_data = accept_at_data;
    if (argc != 2 || smfi_setconn(argv[1]) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS)
        return 64;
    return smfi_main();
}
