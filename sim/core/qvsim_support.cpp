// qvsim's shared helpers: see qvsim_support.h.
#include "sim/core/qvsim_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace qvsim_tool {

std::optional<unsigned long> parse_number(const std::string &text)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return std::nullopt;
    return value;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Failure("cannot open the image file " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw Failure("cannot read the image file " + path + ".");
    return bytes;
}

std::vector<uint8_t> read_image(const std::string &path, size_t expected, const std::string &model)
{
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.size() != expected)
        throw Failure("the image file " + path + " holds " + std::to_string(bytes.size()) + " bytes; a " + model +
                      " memory image holds " + std::to_string(expected) + ".");
    return bytes;
}

std::string bad_fault(const std::string &spec)
{
    return "invalid fault \"" + spec + "\" (see qvsim --help): ";
}

bool valid_count(const std::optional<unsigned long> &value)
{
    return value && *value != 0 && *value <= 65535;
}

void parse_places(const std::string &spec, std::initializer_list<FaultPlace> places, const char *range)
{
    const size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return;
    const std::string bad = bad_fault(spec);
    for (const std::string &item : split(spec.substr(colon + 1), ',')) {
        const size_t equal = item.find('=');
        const std::string key = item.substr(0, equal);
        std::optional<unsigned long> value;
        if (equal != std::string::npos)
            value = parse_number(item.substr(equal + 1));
        const FaultPlace *place = nullptr;
        for (const FaultPlace &candidate : places) {
            if (key == candidate.key)
                place = &candidate;
        }
        if (place == nullptr)
            throw Failure(bad + "unknown place \"" + item + "\".");
        if (key == "command" ? (!value || *value > 0xFF) : !valid_count(value))
            throw Failure(bad + "\"" + item + "\" needs a number " + range + ".");
        if (*place->value)
            throw Failure(bad + "\"" + key + "\" given twice.");
        *place->value = value;
    }
}

void refuse_model(const Model &model, const Options &options)
{
    if (options.model)
        throw Failure("--model does not apply to the " + model.name() + " (-d names the model).");
}

void refuse_image(const Model &model, const Options &options, const std::string &why)
{
    if (options.image)
        throw Failure("--image is not served for the " + model.name() + " (" + why + ").");
}

namespace ble {

void data_service(qvsim::FakeDevice &device, const std::string &service, const std::string &write,
                  const std::string &notify)
{
    std::vector<qvsim::FakeCharacteristic> characteristics;
    if (write == notify)
        characteristics.push_back({write, {"write", "write-without-response", "notify"}});
    else
        characteristics = {{write, {"write", "write-without-response"}}, {notify, {"notify"}}};
    device.services = {{service, std::move(characteristics)}};
    device.write_uuid = write;
    device.notify_uuid = notify;
}

void nordic_uart(const Model &, const Options &, qvsim::FakeDevice &device)
{
    data_service(device, "6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
                 "6e400003-b5a3-f393-e0a9-e50e24dcca9e");
}

void credit_uart(const Model &, const Options &, qvsim::FakeDevice &device)
{
    qvsim::credit_uart_service(device);
}

void require_ble(const Model &model, const Options &options)
{
    if (options.transport != Transport::ble)
        throw Failure("the " + model.name() + " is simulated over Bluetooth Low Energy only: serve it with "
                      "--transport ble.");
}

} // namespace ble

} // namespace qvsim_tool
