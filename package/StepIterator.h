#pragma once

#include <cstddef>

// The stepping and comparing of an iterator that wraps another one (Base) and hands out
// something of its own: Derived adds operator* and operator->. The random-access steps work
// only where Base has them.
template <class Derived, class Base>
class StepIterator {
public:
    using difference_type = std::ptrdiff_t;

    StepIterator() = default;
    explicit StepIterator(Base it) : m_it(it) {}

    Derived &operator++()
    {
        ++m_it;
        return self();
    }
    Derived operator++(int)
    {
        Derived old = self();
        ++m_it;
        return old;
    }
    Derived &operator--()
    {
        --m_it;
        return self();
    }
    Derived operator--(int)
    {
        Derived old = self();
        --m_it;
        return old;
    }
    Derived &operator+=(difference_type n)
    {
        m_it += n;
        return self();
    }
    Derived &operator-=(difference_type n)
    {
        m_it -= n;
        return self();
    }
    friend Derived operator+(Derived it, difference_type n) { return it += n; }
    friend Derived operator-(Derived it, difference_type n) { return it -= n; }

    // Also against the iterators of the other constness.
    template <class OtherDerived, class OtherBase>
    difference_type operator-(const StepIterator<OtherDerived, OtherBase> &other) const
    {
        return m_it - other.base();
    }
    template <class OtherDerived, class OtherBase>
    bool operator==(const StepIterator<OtherDerived, OtherBase> &other) const
    {
        return m_it == other.base();
    }

    const Base &base() const { return m_it; }

protected:
    Base m_it{};

private:
    Derived &self() { return static_cast<Derived &>(*this); }
};
