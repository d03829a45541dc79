#include "platform/win32/cfgmgr32.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/machine_client.h"

namespace {

// One query of the machine about a device instance: the reply after its
// status, or the configuration manager's error.
CONFIGRET ask(plat::ipc::Msg message, DEVINST devInst, std::vector<uint8_t>* reply) {
    plat::ipc::Writer w;
    w.put<uint32_t>(devInst);
    NTSTATUS status;
    // Without a machine there is no device tree; a reply too short for its
    // status is a failure.
    if (!win32::machineRequest(message, w, reply, &status)) return CR_NO_SUCH_DEVNODE;
    if (status == STATUS_SUCCESS) return CR_SUCCESS;
    return status == STATUS_NO_SUCH_DEVICE ? CR_NO_SUCH_DEVNODE : CR_FAILURE;
}

}  // namespace

CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PSTR buffer, ULONG length, ULONG flags) {
    if (!buffer) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::vector<uint8_t> reply;
    CONFIGRET result = ask(plat::ipc::Msg::CmGetDeviceId, devInst, &reply);
    if (result != CR_SUCCESS) return result;
    plat::ipc::Reader r(reply);
    r.get<int32_t>();
    std::u16string id = r.text();
    if (r.failed()) return CR_FAILURE;
    if (id.size() + 1 > length) return CR_BUFFER_SMALL;
    for (size_t i = 0; i < id.size(); ++i) buffer[i] = id[i] < 0x80 ? static_cast<char>(id[i]) : '?';
    buffer[id.size()] = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags) {
    if (!parent) return CR_INVALID_POINTER;
    *parent = 0;
    if (flags != 0) return CR_INVALID_FLAG;
    std::vector<uint8_t> reply;
    CONFIGRET result = ask(plat::ipc::Msg::CmGetParent, devInst, &reply);
    if (result != CR_SUCCESS) return result;
    plat::ipc::Reader r(reply);
    r.get<int32_t>();
    uint32_t found = r.get<uint32_t>();
    if (r.failed()) return CR_FAILURE;
    *parent = found;
    return CR_SUCCESS;
}
