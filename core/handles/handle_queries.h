// What a batch handle holds, asked by id: an unknown (or freed) handle
// answers 0 and copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel {

size_t handle_num_devices(uint64_t handle_id);
// The node count of the handle's model: the width of its voltage rows.
size_t handle_num_nodes(uint64_t handle_id);
uint32_t handle_model_id(uint64_t handle_id);

// The errors the model reported while the devices were set up: their count,
// and a copy of them, three uint64 each (device, parameter id, code), in
// device order.
size_t handle_setup_errors_len(uint64_t handle_id);
void copy_handle_setup_errors(uint64_t handle_id, uint64_t* out);

// The node mapping setup gave each device: num_devices x num_nodes entries,
// and a copy of them, one row of num_nodes int32 per device (nothing for a
// null `out`, as the other copies).
size_t handle_node_mapping_len(uint64_t handle_id);
void copy_handle_node_mapping(uint64_t handle_id, int32_t* out);

}  // namespace corvel
