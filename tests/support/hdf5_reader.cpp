/*
 * Opens one HDF5 file read-only for the object's lifetime and copies datasets and attributes out
 * of it into ordinary C++ values. A failed open leaves a negative handle, and the destructor
 * closes only a valid one. Each read opens its object, copies the contents and closes what it
 * opened, so nothing returned depends on the file staying open.
 */
#include "hdf5_reader.h"

namespace tool_test {

Hdf5Reader::Hdf5Reader(const std::string& path) {
    file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
}

Hdf5Reader::~Hdf5Reader() {
    if (file_ >= 0) {
        H5Fclose(file_);
    }
}

std::vector<uint16_t> Hdf5Reader::Samples(const std::string& dataset) const {
    std::vector<uint16_t> values;
    const hid_t d = H5Dopen2(file_, dataset.c_str(), H5P_DEFAULT);
    if (d < 0) {
        return values;
    }
    const hid_t space = H5Dget_space(d);
    hsize_t size = 0;
    // The dataset must have one dimension, since there is room for one extent only.
    H5Sget_simple_extent_dims(space, &size, nullptr);
    values.resize(size);
    if (size > 0) {
        H5Dread(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    }
    H5Sclose(space);
    H5Dclose(d);
    return values;
}

std::vector<uint64_t> Hdf5Reader::LossRows(const std::string& group) const {
    std::vector<uint64_t> values;
    const hid_t d = H5Dopen2(file_, (group + "/loss_events").c_str(), H5P_DEFAULT);
    if (d < 0) {
        return values;
    }
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // Rows lie one after another: 3 rows of 4 columns give 12 values, with row r, column c at r *
    // 4 + c.
    values.resize(dims[0] * dims[1]);
    if (!values.empty()) {
        H5Dread(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    }
    H5Sclose(space);
    H5Dclose(d);
    return values;
}

std::string Hdf5Reader::Text(const std::string& object, const std::string& name) const {
    const hid_t a = H5Aopen_by_name(file_, object.c_str(), name.c_str(), H5P_DEFAULT,
                                    H5P_DEFAULT);
    if (a < 0) {
        return "<none>";
    }
    const hid_t type = H5Aget_type(a);
    std::string value = "<not text>";
    if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
        char* text = nullptr;
        H5Aread(a, type, &text);
        value = text != nullptr ? text : "";
        // The library allocated the string during the read, so the library must free it.
        H5free_memory(text);
    }
    H5Tclose(type);
    H5Aclose(a);
    return value;
}

} // namespace tool_test
