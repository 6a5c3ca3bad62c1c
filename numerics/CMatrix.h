// CMatrix.h - dense row-major matrix of doubles
//
// Storage is reused whenever a new shape has the same number of elements, and
// it can be handed between matrices in constant time (move assignment,
// MoveTo): the Newton iteration factorises its Hessian in place and takes the
// storage back for the next iteration without allocating.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>

class CMatrix {
public:
    CMatrix() noexcept = default;
    // Elements are left uninitialised; a product of 0 allocates nothing.
    CMatrix(int rows, int cols);
    CMatrix(const CMatrix& other);
    CMatrix(CMatrix&& other) noexcept;
    ~CMatrix() = default;

    CMatrix& operator=(const CMatrix& other);
    CMatrix& operator=(CMatrix&& other) noexcept;

    double& operator()(int r, int c) noexcept
    {
        assert(r >= 0 && r < m_rows && c >= 0 && c < m_cols && "matrix index out of range");
        return m_data[static_cast<std::size_t>(r) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(c)];
    }
    const double& operator()(int r, int c) const noexcept
    {
        assert(r >= 0 && r < m_rows && c >= 0 && c < m_cols && "matrix index out of range");
        return m_data[static_cast<std::size_t>(r) * static_cast<std::size_t>(m_cols) + static_cast<std::size_t>(c)];
    }

    int rows() const noexcept { return m_rows; }
    int cols() const noexcept { return m_cols; }
    std::size_t GetElementCount() const noexcept { return ElementCount(m_rows, m_cols); }
    double* GetData() noexcept { return m_data.get(); }
    const double* GetData() const noexcept { return m_data.get(); }

    // New shape; the storage is kept when the element count is unchanged, and
    // the contents are undefined either way.
    void Resize(int rows, int cols);
    // Hands this matrix's storage and shape to target, leaving this one empty.
    void MoveTo(CMatrix& target) noexcept;
    void Fill(double value) noexcept;
    void Release() noexcept;

    static CMatrix Identity(int n);

private:
    static std::size_t ElementCount(int rows, int cols) noexcept
    {
        return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    }

    std::unique_ptr<double[]> m_data;
    int m_rows = 0;
    int m_cols = 0;
};
