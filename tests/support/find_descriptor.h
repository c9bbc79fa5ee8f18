// Looking up a device descriptor by vendor and product in the built-in list.
#ifndef QV_TEST_SUPPORT_FIND_DESCRIPTOR_H
#define QV_TEST_SUPPORT_FIND_DESCRIPTOR_H

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>

#include <cstring>

namespace qvtest {

// The first descriptor of the built-in list for which match(descriptor)
// holds; nullptr when there is none. match sees the descriptors in the
// list's order, up to the one found.
template <typename Match>
const qv_descriptor_t *find_descriptor_if(Match match)
{
    qv_iterator_t *iterator = nullptr;
    if (qv_descriptor_iterator_new(&iterator) != QV_STATUS_SUCCESS)
        return nullptr;
    const qv_descriptor_t *found = nullptr;
    qv_descriptor_t *descriptor = nullptr;
    while (found == nullptr && qv_iterator_next(iterator, &descriptor) == QV_STATUS_SUCCESS) {
        if (match(descriptor))
            found = descriptor;
    }
    qv_iterator_free(iterator);
    return found;
}

// The built-in descriptor of the product; nullptr when there is none.
inline const qv_descriptor_t *find_descriptor(const char *vendor, const char *product)
{
    return find_descriptor_if([&](const qv_descriptor_t *descriptor) {
        return std::strcmp(qv_descriptor_get_vendor(descriptor), vendor) == 0 &&
               std::strcmp(qv_descriptor_get_product(descriptor), product) == 0;
    });
}

} // namespace qvtest

#endif
