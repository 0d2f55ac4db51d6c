// Reading back an HDF5 capture through the HDF5 C library, as any reader would: datasets
// of samples and loss rows, attributes as text or as a number of a given type.
#ifndef QUELBRIN_TESTS_HDF5_READER_H
#define QUELBRIN_TESTS_HDF5_READER_H

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

class Hdf5Reader {
public:
    explicit Hdf5Reader(const std::string& path);
    ~Hdf5Reader();
    Hdf5Reader(const Hdf5Reader&) = delete;
    Hdf5Reader& operator=(const Hdf5Reader&) = delete;

    bool Open() const { return file_ >= 0; }

    // A channel's samples; empty when the dataset is absent.
    std::vector<uint16_t> Samples(const std::string& dataset) const;
    // A module group's loss_events table, row after row.
    std::vector<uint64_t> LossRows(const std::string& group) const;
    // A variable-length text attribute; "<none>" when absent, "<not text>" when of
    // another type.
    std::string Text(const std::string& object, const std::string& name) const;

    // A scalar attribute read as `memoryType`; T{} when absent.
    template <typename T>
    T Scalar(const std::string& object, const std::string& name, hid_t memoryType) const {
        T value{};
        const hid_t a = H5Aopen_by_name(file_, object.c_str(), name.c_str(), H5P_DEFAULT,
                                        H5P_DEFAULT);
        if (a >= 0) {
            H5Aread(a, memoryType, &value);
            H5Aclose(a);
        }
        return value;
    }

private:
    hid_t file_ = -1;
};

} // namespace tool_test

#endif
